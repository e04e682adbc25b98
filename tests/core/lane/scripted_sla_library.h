// An SLA library that records the calls it gets and answers with a scripted
// result.
#pragma once

#include <cstdint>
#include <vector>

#include "core/platform_api/sla_library.h"

namespace pelmo::test {

class ScriptedSlaLibrary : public SlaLibrary {
  public:
    struct Entry1Call {
        uint32_t nArg;
        const uint8_t* pChallenge;
        uint32_t nChallengeLen;
        uint8_t** ppAnswer;
        uint32_t* pAnswerLen;
    };
    struct Entry2Call {
        uint32_t nArg;
        uint8_t* pAnswer;
    };

    int SlaEntry1(uint32_t arg, const uint8_t* challenge, uint32_t challengeLen, uint8_t** answer,
                  uint32_t* answerLen) override {
        entry1Calls.push_back({arg, challenge, challengeLen, answer, answerLen});
        return nEntry1Result;
    }
    int SlaEntry2(uint32_t arg, uint8_t* answer) override {
        entry2Calls.push_back({arg, answer});
        return nEntry2Result;
    }

    int nEntry1Result = 0;
    int nEntry2Result = 0;
    std::vector<Entry1Call> entry1Calls;
    std::vector<Entry2Call> entry2Calls;
};

}  // namespace pelmo::test
