#include "tcrypto/crypto_pack.h"

namespace tcrypto {

template class crypto_pack_t<crypto_pack<secp256k1, eth_hash, rijndael128GCM, secp256k1_ecdh_key, true>>;

// Stateless: nothing but the virtual-table pointer, so any number of
// providers may be made and used from any thread.
static_assert(sizeof(default_crypto_pack) == sizeof(void*));

}  // namespace tcrypto
