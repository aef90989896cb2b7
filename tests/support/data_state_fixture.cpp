#include "support/data_state_fixture.h"

#include <stdexcept>

#include "data/migrations.h"
#include "platform/secret_store_memory.h"

namespace welkinor::testing {

std::shared_ptr<DataState> make_test_data_state(std::filesystem::path const& folder, DataFile file,
    std::shared_ptr<SecretStore> secrets, std::optional<std::string> startup_error)
{
    auto database = file == DataFile::OnDisk ? open_database(folder / "welkinor.db") : open_memory_database();
    if (database.is_error())
        throw std::runtime_error("the test database did not open: " + database.error().text);
    if (!secrets)
        secrets = std::make_shared<MemorySecretStore>();
    return new_data_state(folder, std::move(secrets), database.release_value(), std::move(startup_error));
}

}
