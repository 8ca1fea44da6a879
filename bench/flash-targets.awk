# The targets of bench/flash-cost.sh over its rows (tab-separated: file
# system, streams, run, stored, checkpoints or commits, flushes, KiB, kind,
# KiB with the write-back): prints each with its verdict and exits 1 when
# one is not met.
$3 == "tool" { cp[$1, $2] = $5; fl[$1, $2] = $6; kib[$1, $2] = $7; settled[$1, $2] = $9; sizes[$2] = 1 }
$3 == "second upgrade" { cp2[$1, $2] = $5; fl2[$1, $2] = $6; kib2[$1, $2] = $7 }
function check(what, value, limit) {
  if (value == "" || value == "?") return
  printf "%s: %s, target at most %s: %s\n", what, value, limit, value + 0 <= limit ? "met" : "NOT MET"
  if (value + 0 > limit) bad = 1
}
function ratio(a, b) { return (a == "?" || b == "?" || b + 0 <= 0) ? "?" : sprintf("%.2f", a / b) }
END {
  for (n in sizes) {
    if (("f2fs", n) in kib && kib["ext4", n] > 0) {
      check("f2fs KiB / ext4's at " n " streams", ratio(kib["f2fs", n], kib["ext4", n]), 1.2)
      check("the same with the write-back", ratio(settled["f2fs", n], settled["ext4", n]), 1.2)
      if (kib["ext4-1k", n] > 0)
        printf "f2fs KiB / ext4's with 1 KiB blocks at %s streams: %s, with the write-back %s (no target)\n", n,
          ratio(kib["f2fs", n], kib["ext4-1k", n]), ratio(settled["f2fs", n], settled["ext4-1k", n])
    }
    if (("f2fs", n) in cp) {
      check("f2fs checkpoints at " n " streams", cp["f2fs", n], 2)
      check("f2fs flushes at " n " streams", fl["f2fs", n], 4)
    }
    if (("f2fs", n) in cp2) {
      check("f2fs checkpoints of a second upgrade at " n " streams", cp2["f2fs", n], 2)
      check("f2fs flushes of a second upgrade at " n " streams", fl2["f2fs", n], 4)
    }
    for (k in kib2) {
      split(k, key, SUBSEP)
      if (key[2] != n || !((key[1], n) in kib)) continue
      # ext4's periodic commits of a long emulated run count too: there, only reported.
      if (key[1] ~ /^ext4/ && n > 300)
        printf "%s KiB of a second upgrade / a first's at %s streams: %s (periodic commits included; no target)\n", key[1], n, ratio(kib2[k], kib[key[1], n])
      else
        check(key[1] " KiB of a second upgrade / a first's at " n " streams", ratio(kib2[k], kib[key[1], n]), 1.05)
    }
    if (("ubifs", n) in cp) check("UBIFS commits at " n " streams", cp["ubifs", n], 0)
    if (("ubifs", n) in cp2 && n <= 300)
      check("UBIFS commits of a second upgrade at " n " streams", cp2["ubifs", n], 0)
    if (("ext4", n) in fl) {
      if (n <= 300) check("ext4 flushes at " n " streams", fl["ext4", n], 6)
      else printf "ext4 flushes at %s streams: %s (periodic commits included; no target)\n", n, fl["ext4", n]
    }
  }
  exit bad
}
