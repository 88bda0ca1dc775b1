/*
 * Supplies the built-in STUN servers and the display text of a transfer stage.
 */
#include "cdrc/transfer/TransferTypes.h"

namespace cdrc::transfer {

std::vector<IceServerEntry> DefaultIceServers() {
    return {
        {"stun:stun.l.google.com:19302", {}, {}},    {"stun:stun1.l.google.com:19302", {}, {}},
        {"stun:stun.cloudflare.com:3478", {}, {}},   {"stun:global.stun.twilio.com:3478", {}, {}},
        {"stun:stun.stunprotocol.org:3478", {}, {}},
    };
}

const char* StageText(Stage stage) {
    static const char* const kTexts[] = {
        "正在申请取件码", "等待对方连接", "正在建立点对点连接", "正在传输", "已完成",
    };
    // Unsigned, so one bounds test covers both ends: -1 becomes 4294967295 and yields an empty
    // text.
    const auto index = static_cast<std::uint32_t>(stage);
    return index < std::size(kTexts) ? kTexts[index] : "";
}

}  // namespace cdrc::transfer
