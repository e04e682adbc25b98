// Every message decoder of the link, by frame type. A decoder takes only
// its own form, so what it takes must encode back to the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "link/messages.h"

namespace pelmo::fuzz {

// Message must be default-constructible and have a static Decode that returns false on refusal,
// and an Encode that fills a vector. A refused payload is a normal result and checks nothing more.
template <typename Message>
void DecodeAs(std::span<const uint8_t> payload) {
    Message message;
    if (!Message::Decode(payload, message)) return;
    std::vector<uint8_t> again;
    message.Encode(again);
    // The sizes are compared first because this form of std::equal takes no end for the second
    // range and would read past a shorter payload.
    Check(again.size() == payload.size() &&
          std::equal(again.begin(), again.end(), payload.begin()));
    // The bytes are already known to be equal, so it is enough that the second decode accepts
    // them; no fields are compared.
    Message twice;
    Check(Message::Decode(again, twice));
}

// Decodes `payload` as the message of `type`; false for an unknown type.
inline bool DecodeLinkMessage(uint8_t type, std::span<const uint8_t> payload) {
    using namespace pelmo::link;
    switch (static_cast<MsgType>(type)) {
#define PELMO_FUZZ_CASE(Name)    \
    case MsgType::k##Name:       \
        DecodeAs<Name>(payload); \
        return true;
        PELMO_FUZZ_CASE(SyncCmd)
        PELMO_FUZZ_CASE(BromStartCmd)
        PELMO_FUZZ_CASE(SlaChallengeCmd)
        PELMO_FUZZ_CASE(SlaAnswerCmd)
        PELMO_FUZZ_CASE(AuthCheckCmd)
        PELMO_FUZZ_CASE(DaDownloadCmd)
        PELMO_FUZZ_CASE(DaStartCmd)
        PELMO_FUZZ_CASE(DaInfoCmd)
        PELMO_FUZZ_CASE(ConnectInfoCmd)
        PELMO_FUZZ_CASE(BatteryCmd)
        PELMO_FUZZ_CASE(SetReadPositionCmd)
        PELMO_FUZZ_CASE(ReadIdBlockCmd)
        PELMO_FUZZ_CASE(ReadbackCmd)
        PELMO_FUZZ_CASE(FormatCmd)
        PELMO_FUZZ_CASE(WriteMemoryCmd)
        PELMO_FUZZ_CASE(DownloadBeginCmd)
        PELMO_FUZZ_CASE(DownloadEndCmd)
        PELMO_FUZZ_CASE(HighSpeedCmd)
        PELMO_FUZZ_CASE(RebootCmd)
        PELMO_FUZZ_CASE(DisconnectCmd)
        PELMO_FUZZ_CASE(ChipIdCmd)
        PELMO_FUZZ_CASE(BlockDigestsCmd)
        PELMO_FUZZ_CASE(StatusRsp)
        PELMO_FUZZ_CASE(SyncRsp)
        PELMO_FUZZ_CASE(BromStartRsp)
        PELMO_FUZZ_CASE(SlaChallengeRsp)
        PELMO_FUZZ_CASE(DaInfoRsp)
        PELMO_FUZZ_CASE(ConnectInfoRsp)
        PELMO_FUZZ_CASE(BatteryRsp)
        PELMO_FUZZ_CASE(IdBlockRsp)
        PELMO_FUZZ_CASE(ChecksumRsp)
        PELMO_FUZZ_CASE(FormatProgressRsp)
        PELMO_FUZZ_CASE(FormatRsp)
        PELMO_FUZZ_CASE(NakRsp)
        PELMO_FUZZ_CASE(ChipIdRsp)
        PELMO_FUZZ_CASE(BlockDigestsRsp)
        PELMO_FUZZ_CASE(DataAck)
        PELMO_FUZZ_CASE(DataNak)
        PELMO_FUZZ_CASE(DataFill)
        PELMO_FUZZ_CASE(DataKeep)
#undef PELMO_FUZZ_CASE
        case MsgType::kDataFrame: {
            DataFrame frame;
            if (!DataFrame::Decode(payload, frame)) return true;
            Check(frame.data.data() >= payload.data() &&
                  frame.data.data() + frame.data.size() <= payload.data() + payload.size());
            std::vector<uint8_t> again;
            frame.Encode(again);
            Check(again.size() == payload.size() &&
                  std::equal(again.begin(), again.end(), payload.begin()));
            return true;
        }
    }
    Check(!IsKnownType(type));
    return false;
}

}  // namespace pelmo::fuzz
