# Draws against-peers.svg from against-peers.dat: gnuplot bench/load/charts/against-peers.gp,
# run from the top of the tree after the tables of docs/benchmarks.md change.
set terminal svg size 960,560 dynamic font "sans,13" background rgb "white"
set output "bench/load/charts/against-peers.svg"
set style fill solid 0.85 border -1
set xrange [0:2.6]
set yrange [10.6:-0.6]
set xlabel "ours / peer (median; above 1 is better)"
set grid xtics lc rgb "#dddddd"
set xtics nomirror
set ytics nomirror scale 0 font ",12"
set border 3
set lmargin 38
set key center right
plot "bench/load/charts/against-peers.dat" \
       using (0):0:(0):2:($0 - 0.3):($0 + 0.3):ytic(1) with boxxyerror lc rgb "#3465a4" \
       title "ours / peer", \
     "" using 2:0:(sprintf(" %.2f", $2)) with labels left font ",11" notitle, \
     "" using 3:($0 - 0.35):(0):(0.7) with vectors nohead lw 2 lc rgb "#cc0000" title "aim"
