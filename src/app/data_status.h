#pragma once

// The data status: where the data lives, its schema version, how many connections exist, whether
// the credential store works and whether the data file failed to open at start. The data card
// shows it and the smoke checks read it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "data/data_state.h"
#include "data/keychain_status.h"
#include "platform/secret_store.h"
#include "platform/system.h"

namespace welkinor {

struct DataStatus {
    std::string db_path;
    std::uint32_t schema_version { 0 };
    std::uint64_t connections { 0 };
    KeychainStatus keychain;
    std::optional<std::string> startup_error;
};

// Each credential-store check writes, reads back and removes an entry of its own: this prefix, "-"
// and 32 hexadecimal digits from the random source. The data folders of one account share the
// keyring service, and two checks at the same moment under one name would take away or overwrite
// each other's entry: a keyring that works would look broken.
inline constexpr std::string_view keychain_probe_prefix = "welkinor-keychain-check";
inline constexpr std::size_t keychain_probe_random_bytes = 16;
inline constexpr std::string_view keychain_probe_value = "probe";

// Writes, reads back and removes a fresh probe entry. Store failures, and a random source that
// gave no name, become the status's message.
KeychainStatus probe_keychain(SecretStore& secrets, RandomSource const& random = system_random);

// The cached success, else a fresh probe; only a success is cached, so a store that failed is
// asked again next time.
KeychainStatus check_keychain(DataState& data);

// Fails only when the database cannot be read; keyring trouble is part of the status.
// The keyring is checked before the database lock is taken, so a slow keyring (up to its call
// limit) never holds up jobs and commands waiting for the database.
Result<DataStatus> read_data_status(DataState& data);

// {"dbPath","schemaVersion","connections","keychain":{"ok","message"},"startupError"}; absent
// texts are null.
json::OrderedJson data_status_json(DataStatus const& status);

// The `data_status` command.
Result<json::OrderedJson> data_status(DataState& data);

}
