#!/usr/bin/env bash
# Makes the dry example examples/dry-voice.flac: a short spoken phrase (espeak-ng)
# followed by a hand clap and three plucked notes (sox), so the reverb has both
# speech and sharp transients to work on. Mono, 48 kHz, 24-bit FLAC.
# Repeatable: sox runs with its fixed random seed (-R).
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-examples/dry-voice.flac}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

espeak-ng -v en-gb -s 140 -p 45 -w "$work/speech.wav" "Tinderhall. Listen to the room around my voice."

sox -R "$work/speech.wav" -r 48000 -c 1 -b 24 "$work/voice.wav" gain -6 highpass 60 norm -3
sox -R -n -r 48000 -c 1 -b 24 "$work/gap.wav" trim 0 0.35
sox -R -n -r 48000 -c 1 -b 24 "$work/clap.wav" synth 0.12 whitenoise fade q 0.002 0.12 0.11 bandpass 1500 1.2 norm -4
for note in C4 G4 E5; do
    sox -R -n -r 48000 -c 1 -b 24 "$work/$note.wav" synth 0.3 pluck "$note" fade q 0 0.3 0.05 norm -6
done

mkdir -p "$(dirname "$out")"
sox -R "$work/voice.wav" "$work/gap.wav" "$work/clap.wav" "$work/gap.wav" \
    "$work/C4.wav" "$work/G4.wav" "$work/E5.wav" "$work/gap.wav" \
    -r 48000 -c 1 -b 24 "$out"
echo "Wrote $out ($(soxi -D "$out") s)"
