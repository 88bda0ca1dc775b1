#include "tcrypto/crypto_pack.h"

namespace tcrypto {

template class crypto_pack_t<crypto_pack<secp256k1, eth_hash, rijndael128GCM, secp256k1_ecdh_key, true>>;

}  // namespace tcrypto
