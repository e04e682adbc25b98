// Interface of the security-challenge library that answers the boot ROM's
// nonce during a connect.
#pragma once

#include <cstdint>

namespace pelmo {

class SlaLibrary {
public:
    virtual ~SlaLibrary() = default;

    // Signs `challenge` with the installation's private key. Runs on the
    // lane's thread inside FTL_ConnectTarget; blocks only on the key file
    // read. *answer is allocated here and released by SlaEntry2. Returns 0,
    // or a 6000-range status when no key is configured or signing fails.
    virtual int SlaEntry1(uint32_t arg, const uint8_t* challenge, uint32_t challengeLen,
                          uint8_t** answer, uint32_t* answerLen) = 0;
    // Releases an answer made by SlaEntry1. Returns 0.
    virtual int SlaEntry2(uint32_t arg, uint8_t* answer) = 0;
};

}  // namespace pelmo
