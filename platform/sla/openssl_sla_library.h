// The security-challenge library: answers the boot ROM's nonce with an
// Ed25519 signature (64 bytes, over the challenge bytes as given) made with
// the installation's private key. The key is read from its file at every
// challenge and not kept; no key is built in.
#pragma once

#include <string>

#include "core/platform_api/sla_library.h"

namespace pelmo {

// Key file missing, unreadable, open to group or others, or not an Ed25519
// private key: the installation is wrong.
constexpr int kSlaKeyFileRefused = 6002;
// Bad challenge arguments, or signing failed.
constexpr int kSlaChallengeFailed = 6000;

struct SlaConfig {
    std::string keyFile;  // PEM (PKCS#8) private key; mode 0600 or stricter
};

class OpenSslSlaLibrary : public SlaLibrary {
  public:
    explicit OpenSslSlaLibrary(SlaConfig config);

    // The answer is allocated with malloc; SlaEntry2 frees it. Failures
    // write one line to the debug log (never key material).
    int SlaEntry1(uint32_t arg, const uint8_t* challenge, uint32_t challengeLen, uint8_t** answer,
                  uint32_t* answerLen) override;
    int SlaEntry2(uint32_t arg, uint8_t* answer) override;

  private:
    SlaConfig m_config;
};

}  // namespace pelmo
