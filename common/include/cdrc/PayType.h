#pragma once

#include <cstdint>

namespace cdrc {

// The server's `payType` and the payer stored with a domain name the same
// choice with different numbers; only 0, 1 and 2 are supported on either side.
bool IsSupportedPayType(int payType);
uint32_t PayerFromPayType(int payType);
int PayTypeFromPayer(uint32_t payer);

}  // namespace cdrc
