#!/usr/bin/env bash
# Draws a WAV file's waveform (both channels) above its spectrogram (0 to
# 8 kHz, the channels mixed) into a PNG beside it: song.wav -> song.png.
# Usage: scripts/plot-wav.sh FILE.wav [TITLE]. Uses sox and gnuplot.
set -euo pipefail
wav=$1
title=${2:-$(basename "$wav")}
png="${wav%.wav}.png"
work=$(mktemp -d /tmp/sorvane-plot.XXXXXX)
trap 'rm -rf "$work"' EXIT

seconds=$(soxi -D "$wav")
frames=$(soxi -s "$wav")
# At most about 20000 points per channel in the waveform.
step=$(( frames / 20000 + 1 ))
sox "$wav" -t dat - | awk -v step="$step" 'NR > 2 && (NR - 3) % step == 0' >"$work/wave.dat"
# Raw spectrogram: 1000 columns over the whole file, 257 rows from 0 to 8 kHz.
sox "$wav" -n remix - rate 16k spectrogram -r -x 1000 -y 257 -o "$work/spectrogram.png"
quoted_title=$(printf '%s' "$title" | sed 's/\\/\\\\/g; s/"/\\"/g')

(cd "$work" && gnuplot) <<GNUPLOT
set terminal pngcairo size 1100,720 font "sans,10"
set output "plot.png"
set multiplot layout 2,1 title "$quoted_title"
set xrange [0:$seconds]
set xlabel "time (s)"
set ylabel "amplitude"
set yrange [-1:1]
set key top right
plot "wave.dat" using 1:2 with lines lw 0.6 lc rgb "#1f5fa8" title "left", \
     "" using 1:3 with lines lw 0.6 lc rgb "#d07020" title "right"
unset key
set ylabel "frequency (Hz)"
set yrange [0:8000]
plot "spectrogram.png" binary filetype=png dx=$seconds/1000.0 dy=8000.0/256 with rgbimage
unset multiplot
GNUPLOT
mv "$work/plot.png" "$png"
echo "$png"
