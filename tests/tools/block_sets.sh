# The saved blocks both platforms' checks save, load and compare, sourced by
# tests/tools/host_info_check.sh and tests/windows/host_info_windows_check.sh.
# name | window size (empty: the default) | settings, ';' between them
every_parameter_changed='Input=-6;Output=3;Mix=70;Pre-Delay=25;Decay=80;LPF=8000;HPF=120;Dirt=40;Reverb type=Large 4;Dirt type (unused)=2;Bypass=On'
block_sets=(
    "defaults||"
    "small|75|Mix=30"
    "every-parameter|150|$every_parameter_changed"
)

# The host-info arguments of a set: --size and the settings.
block_set_arguments() {
    local size="$1" settings="$2"
    block_args=()
    [ -z "$size" ] || block_args+=(--size "$size")
    if [ -n "$settings" ]; then
        local list
        IFS=';' read -r -a list <<<"$settings"
        block_args+=("${list[@]}")
    fi
}
