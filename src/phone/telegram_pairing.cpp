#include "phone/telegram_pairing.h"

namespace welkinor {

PairingOutcome pairing_step(PairingState const& state, std::int64_t chat, std::string_view text)
{
    PairingOutcome outcome { PairingStep::Untouched, state.misses };
    // An expired code counts nothing: the person may be typing an old one after a new one was made.
    if (!state.code || !state.open)
        return outcome;
    if (text == *state.code) {
        outcome.step = PairingStep::Paired;
        return outcome;
    }
    // The paired chat's ordinary messages are not guesses.
    if (state.paired_chat == chat)
        return outcome;
    outcome.misses = state.misses >= pairing_miss_limit ? pairing_miss_limit : state.misses + 1;
    outcome.step = outcome.misses >= pairing_miss_limit ? PairingStep::Closed : PairingStep::Missed;
    return outcome;
}

}
