# Draws the driver's data files (in the directory `dir`) into two PNG files
# beside them: latency percentiles of every request/reply series (placed by
# the kernel, and on the client's CPU), and the sequencer's onset error for
# each period size.
#   gnuplot -e "dir='build/bench/perf-results'" bench/plots.gp
if (!exists("dir")) dir = "."
set terminal pngcairo size 900,560 font "sans,10"
set grid
set key outside right top

set output dir."/latency-percentiles.png"
set terminal pngcairo size 1300,560 font "sans,10"
set multiplot layout 1,2 title "Request/reply latency over loopback TCP (last run)"
set xlabel "percentile"
set ylabel "latency (microseconds, log scale)"
set logscale y
set yrange [1:20000]
set xtics ("50" 1, "75" 2, "90" 3, "95" 4, "99" 5, "99.5" 6, "99.9" 7)
set xrange [0.5:7.5]
set key inside left top
set title "echo and server placed by the kernel"
file = dir."/latency_percentiles.dat"
columns = int(system("head -1 '".file."' | wc -w"))
plot for [c=2:columns] file using ($0 + 1):c with linespoints pointtype 7 pointsize 0.6 title columnhead(c) noenhanced
set title "echo and server on the client's CPU"
file = dir."/latency_percentiles_client_cpu.dat"
columns = int(system("head -1 '".file."' | wc -w"))
plot for [c=2:columns] file using ($0 + 1):c with linespoints pointtype 7 pointsize 0.6 title columnhead(c) noenhanced
unset multiplot
set terminal pngcairo size 900,560 font "sans,10"
set key outside right top
unset yrange
unset logscale y
unset xrange
set autoscale x
unset xtics
set xtics

set output dir."/onset-error.png"
set title "Sequencer onset error: recorded onset minus ideal onset (last run)"
set xlabel "event"
set ylabel "error (frames at 44100 Hz)"
file = dir."/onset_errors.dat"
columns = int(system("head -1 '".file."' | wc -w"))
plot for [c=2:columns] file using 1:c with linespoints pointtype 7 pointsize 0.6 title columnhead(c) noenhanced
