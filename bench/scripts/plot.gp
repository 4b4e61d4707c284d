# Cost per operation against the token's size: the library, the direct module sequence and,
# for the private-key operations, SunPKCS11 with a kept session.
#   gnuplot -e "data='plot.dat'; out='plot.png'; array titles[2] = ['PIN check', 'aliases']" plot.gp
# data: one block per operation (separated by two blank lines), in the order of titles, each
# line "extra_certs library_ms direct_ms sunpkcs11_ms" (NaN where there is no figure).
set terminal pngcairo size 1500,900 font ",11"
set output out
set multiplot layout 2,3 title "Milliseconds per call against extra certificate objects on the token (SoftHSM2)"
set key top left
set grid
set xlabel "extra certificates"
set ylabel "ms per call"
set xtics (0, 100, 500)
set xrange [-20:520]
set yrange [0:*]
set datafile missing "NaN"
do for [i = 0:|titles| - 1] {
  set title titles[i + 1] noenhanced
  plot data index i using 1:2 with linespoints lw 2 pt 7 title "library (per call)", \
       data index i using 1:3 with linespoints lw 2 pt 5 dt 2 title "direct sequence", \
       data index i using 1:4 with linespoints lw 2 pt 9 title "SunPKCS11 (kept session)"
}
unset multiplot
