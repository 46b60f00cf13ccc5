# Sourced by the slow check scripts (tools/run-arm64-tests.sh, tools/run-libcxx-tests.sh):
# a run that passed records a key of everything it checked, and a later run whose key
# is the same passes at once instead of running the programs again. The key covers
# the contents of every file named (folders: every file under them; in the checkout,
# every tracked file) and every extra word given (tool versions, settings); anything
# that changes makes the checks run.
# TINDERHALL_RECHECK=1 runs them whatever the key.
#   key=$(stamp_key --words "<words>" -- <file or folder>...)
#   stamp_matches <stamp-file> "$key" && exit 0
#   ... the checks ...
#   stamp_record <stamp-file> "$key"

stamp_key() {
    local words="" path
    if [ "${1:-}" = "--words" ]; then
        words="$2"
        shift 2
    fi
    [ "${1:-}" != "--" ] || shift
    {
        printf '%s\n' "$words"
        for path in "$@"; do
            # A folder of the checkout counts its tracked files, so what other steps
            # write there meanwhile (the fuzzer's working corpus) does not count.
            if [ -d "$path" ] && [ -n "$(git -C "$path" ls-files 2> /dev/null | head -n 1)" ]; then
                (cd "$path" && git ls-files -z | sort -z | xargs -0 -r sha256sum 2> /dev/null) || true
            else
                (find "$path" -type f -print0 | sort -z | xargs -0 -r sha256sum 2> /dev/null) || true
            fi
        done
    } | sha256sum | cut -d' ' -f1
}

stamp_matches() {
    local stamp="$1" key="$2"
    [ "${TINDERHALL_RECHECK:-}" != 1 ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]
}

stamp_record() {
    mkdir -p "$(dirname "$1")"
    echo "$2" > "$1"
}
