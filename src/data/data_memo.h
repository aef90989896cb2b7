#pragma once

// A value read from the data file and kept until the data changes: the read that a page or an
// assistant asks for again and again (the jobs overview) is done once per change of the data
// instead of once per request, and is never older than the data.
//
// It is used on a database the caller holds locked, the lock every write also takes, so the
// version compared and the rows read or handed back belong to one moment. Inside an open
// transaction nothing is kept or handed back: its writes may still be rolled back.

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "data/database.h"

namespace welkinor {

template<typename T>
class DataMemo {
public:
    using Value = std::shared_ptr<T const>;

    // The kept value when the data is at the version it was read at; otherwise `read(database)`
    // (a Result<T>), kept when it succeeds.
    template<typename Read>
    Result<Value> get(Database& database, Read&& read)
    {
        static_assert(std::is_same_v<std::invoke_result_t<Read&, Database&>, Result<T>>);
        auto const version = database.version();
        std::scoped_lock lock(m_mutex);
        if (version && m_version == version)
            return m_value;
        auto value = std::make_shared<T const>(TRY(read(database)));
        if (version) {
            m_version = version;
            m_value = value;
        }
        return Value(std::move(value));
    }

private:
    // The memo lives beside the database, outside its lock, so it has a lock of its own; taken
    // only inside the database's lock, it is never waited on.
    std::mutex m_mutex;
    std::optional<DataVersion> m_version;
    Value m_value;
};

}
