# Draws the driver's data files (in the directory `dir`) into PNG files
# beside them: latency percentiles of every request/reply series (placed by
# the kernel, and on the client's CPU), the sequencer's onset error for each
# period size, and the capacity probes (instances against load).
#   gnuplot -e "dir='build/bench/perf-results'" bench/plots.gp
if (!exists("dir")) dir = "."
# Lines of a data file that start with a number.
rows(file) = int(system("grep -c '^[0-9]' '".file."' 2>/dev/null"))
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
# A run without the onset figure (--only) leaves the header alone.
if (rows(file) > 0) {
    plot for [c=2:columns] file using 1:c with linespoints pointtype 7 pointsize 0.6 title columnhead(c) noenhanced
}

# Capacity: every probe of the last run, K instances against the load they
# caused; a filled point played the whole window without an overrun or a
# missed period, an open one did not. Blocks of capacity.dat: 0 = -threads 1,
# 1 = default threads, 2 = csound + jackd.
file = dir."/capacity.dat"
if (rows(file) > 0) {
    set output dir."/capacity.png"
    set terminal pngcairo size 1300,560 font "sans,10"
    set multiplot layout 1,2 title "Capacity: instances of the reference orchestra against load (period 256, last run)"
    set key inside left top
    set ylabel "instances (K)"
    set yrange [0:*]
    set xrange [0:*]
    array names[3] = ["-threads 1", "default threads", "csound + jackd"]
    set title "CPU time of all the system's processes over wall time"
    set xlabel "CPU (% of one processor)"
    plot for [i=0:2] file index i using 3:1 with lines linecolor i + 1 dashtype 3 notitle, \
         for [i=0:2] file index i using ($2 == 1 ? $3 : 1/0):1 with points linecolor i + 1 pointtype 7 pointsize 1.2 \
             title names[i + 1]." plays" noenhanced, \
         for [i=0:2] file index i using ($2 == 0 ? $3 : 1/0):1 with points linecolor i + 1 pointtype 6 pointsize 1.2 \
             title names[i + 1]." fails" noenhanced
    set title "The system's own load: the server's \"/status\" average, JACK's DSP load"
    set xlabel "load (% of the period, mean over the window)"
    plot for [i=0:2] file index i using 4:1 with lines linecolor i + 1 dashtype 3 notitle, \
         for [i=0:2] file index i using ($2 == 1 ? $4 : 1/0):1 with points linecolor i + 1 pointtype 7 pointsize 1.2 \
             title names[i + 1]." plays" noenhanced, \
         for [i=0:2] file index i using ($2 == 0 ? $4 : 1/0):1 with points linecolor i + 1 pointtype 6 pointsize 1.2 \
             title names[i + 1]." fails" noenhanced
    unset multiplot
}
