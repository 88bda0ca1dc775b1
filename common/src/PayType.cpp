/*
 * Maps pay types 0, 1 and 2 to payers 2, 0 and 1 and back; either mapping turns an unknown number
 * into 0.
 */
#include "cdrc/PayType.h"

namespace cdrc {

// The unsigned cast turns negatives into huge numbers, so one comparison also refuses them: -1
// becomes 4294967295.
bool IsSupportedPayType(int payType) { return static_cast<unsigned>(payType) <= 2; }

uint32_t PayerFromPayType(int payType) {
    switch (payType) {
    case 0: return 2;
    case 1: return 0;
    case 2: return 1;
    default: return 0;
    }
}

int PayTypeFromPayer(uint32_t payer) {
    switch (payer) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 0;
    default: return 0;
    }
}

}  // namespace cdrc
