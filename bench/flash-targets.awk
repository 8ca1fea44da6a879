# The targets of bench/flash-cost.sh over its rows (tab-separated: file
# system, streams, run, stored, checkpoints or commits, flushes, KiB, kind):
# prints each with its verdict and exits 1 when one is not met.
$3 == "tool" { cp[$1, $2] = $5; fl[$1, $2] = $6; kib[$1, $2] = $7; sizes[$2] = 1 }
function check(what, value, limit) {
  if (value == "" || value == "?") return
  printf "%s: %s, target at most %s: %s\n", what, value, limit, value + 0 <= limit ? "met" : "NOT MET"
  if (value + 0 > limit) bad = 1
}
END {
  for (n in sizes) {
    if (("f2fs", n) in kib && kib["ext4", n] > 0)
      check("f2fs KiB / ext4's at " n " streams", sprintf("%.2f", kib["f2fs", n] / kib["ext4", n]), 1.2)
    if (("f2fs", n) in cp) {
      check("f2fs checkpoints at " n " streams", cp["f2fs", n], 2)
      check("f2fs flushes at " n " streams", fl["f2fs", n], 4)
    }
    if (("ubifs", n) in cp) check("UBIFS commits at " n " streams", cp["ubifs", n], 0)
    if (("ext4", n) in fl) {
      if (n <= 300) check("ext4 flushes at " n " streams", fl["ext4", n], 6)
      else printf "ext4 flushes at %s streams: %s (periodic commits included; no target)\n", n, fl["ext4", n]
    }
  }
  exit bad
}
