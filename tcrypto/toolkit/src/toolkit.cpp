/*
 * Forwards each toolkit call to the provider the caller passes in and keeps no state. Encryption
 * and decryption add kToolkitEccPrefix, so both sides agree on it without the caller naming it.
 * Provider exceptions are not caught here.
 */
#include "tcrypto/toolkit.h"

namespace tcrypto {

std::uint32_t generate_ecc_private_key_and_public_key(crypto_pack_interface* p, toolkit_bytes& skey,
                                                      toolkit_bytes& pkey) {
    skey = p->gen_ecc_private_key();
    // Needs the skey assigned above. If this call throws, skey already holds the new key while
    // pkey keeps its old value.
    pkey = p->gen_ecc_public_key_from_private_key(skey);
    return 0;
}

toolkit_bytes hash_256(crypto_pack_interface* p, const toolkit_bytes& msg) { return p->hash_256(msg); }

toolkit_bytes ecc_encrypt(crypto_pack_interface* p, const toolkit_bytes& msg, const toolkit_bytes& pkey) {
    return p->ecc_encrypt(msg, pkey, kToolkitEccPrefix);
}

toolkit_bytes ecc_decrypt(crypto_pack_interface* p, const toolkit_bytes& cipher, const toolkit_bytes& skey) {
    return p->ecc_decrypt(cipher, skey, kToolkitEccPrefix);
}

toolkit_bytes sign_message(crypto_pack_interface* p, const toolkit_bytes& msg, const toolkit_bytes& skey) {
    return p->sign_message(msg, skey);
}

bool verify_message_signature(crypto_pack_interface* p, const toolkit_bytes& sig, const toolkit_bytes& msg,
                              const toolkit_bytes& pkey) {
    return p->verify_message_signature(sig, msg, pkey);
}

}  // namespace tcrypto
