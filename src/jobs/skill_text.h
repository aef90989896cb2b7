#pragma once

// The person-facing half of a job definition: its `SKILL.md` text, a front matter between `---`
// lines with the job's name and description, then the instructions the job gives its AI.

#include <string>
#include <string_view>

#include "core/result.h"

namespace welkinor {

struct SkillText {
    std::string name;
    std::string description;
    std::string instructions;
};

// CR LF and LF line ends read alike. The errors are the texts a broken definition reports.
Result<SkillText> read_skill_text(std::string_view text);

}
