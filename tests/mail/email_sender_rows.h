#pragma once

// Reading back what a send left in the database.

#include <string>
#include <string_view>
#include <vector>

#include "data/data_state.h"

namespace welkinor::testing {

// The first column of every row of `sql`, as text ("NULL" for null, "?" for what does not read).
inline std::vector<std::string> first_column(DataState& data, std::string_view sql)
{
    return data.db.with([&](Database& db) {
        std::vector<std::string> texts;
        auto statement = db.prepare(sql);
        while (!statement.is_error()) {
            auto const step = statement.value().step();
            if (step.is_error() || step.value() != StepResult::Row)
                break;
            auto text = statement.value().nullable_text(0);
            texts.push_back(text.is_error() ? "?" : text.value().value_or("NULL"));
        }
        return texts;
    });
}

}
