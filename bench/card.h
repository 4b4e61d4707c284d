// The virtual card of scripts/pcsc-card.sh: each 2048-bit case through the library and as the
// direct sequence of the same module calls, with the APDUs each side made as the card relay
// counts them.
#ifndef QORV_BENCH_CARD_H
#define QORV_BENCH_CARD_H

#include <string>

namespace bench {

// Runs every case on the card in dir once a side (after one call to warm up) and writes one
// TSV line each: case, library APDUs, direct APDUs. Non-zero when a result is wrong, the sides
// differ or the relay cannot be asked.
int card_apdus(const std::string& dir, const std::string& tsv);

}  // namespace bench

#endif  // QORV_BENCH_CARD_H
