#include "support/dovecot_server.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <fmt/format.h>

#include "support/keyring_session.h"
#include "support/tcp_test_peers.h"
#include "support/wait_until.h"

extern char** environ;

namespace welkinor::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::string user_name(uid_t uid)
{
    auto const* entry = ::getpwuid(uid);
    return entry ? entry->pw_name : "nobody";
}

// Whether the server greets as ready (it greets "Waiting for authentication" first while
// its auth process starts).
bool greets_ready(std::uint16_t port)
{
    try {
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        socket.connect({ asio::ip::make_address_v4("127.0.0.1"), port });
        std::string line;
        asio::read_until(socket, asio::dynamic_buffer(line), "\n");
        return line.find("ready") != std::string::npos;
    } catch (std::exception const&) {
        return false;
    }
}

std::string read_file(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}

DovecotServer::DovecotServer(DovecotOptions options)
{
    if (!m_certificates.made()) {
        m_failure = "the test certificates could not be made";
        return;
    }
    bool const root = ::getuid() == 0;
    // Dovecot refuses to run its login processes as root and mail users below first_valid_uid;
    // as root the system's own dovecot users serve, otherwise everything runs as the caller.
    std::string const internal_user = root ? "dovecot" : user_name(::getuid());
    std::string const login_user = root ? "dovenull" : internal_user;
    if (root) {
        auto const* nobody = ::getpwnam("nobody");
        m_mail_uid = nobody ? nobody->pw_uid : 65534;
        m_mail_gid = nobody ? nobody->pw_gid : 65534;
        // The mail processes run as that user and must reach their maildirs.
        fs::permissions(m_temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                | fs::perms::others_read | fs::perms::others_exec);
    } else {
        m_mail_uid = ::getuid();
        m_mail_gid = ::getgid();
    }
    auto const internal_group = root ? std::string("dovecot") : [] {
        auto const* group = ::getgrgid(::getgid());
        return std::string(group ? group->gr_name : "nogroup");
    }();

    fs::create_directories(m_temp / "run");
    fs::create_directories(m_temp / "mail");
    own(m_temp / "mail");
    {
        std::ofstream passwd(m_temp / "passwd");
        for (auto const& user : options.users) {
            passwd << fmt::format("{}:{{PLAIN}}{}::::::\n", user.name, user.password);
            fs::create_directories(home(user.name) / "Maildir" / "new");
            fs::create_directories(home(user.name) / "Maildir" / "cur");
            fs::create_directories(home(user.name) / "Maildir" / "tmp");
            own(home(user.name));
            own(home(user.name) / "Maildir");
            for (auto const* sub : { "new", "cur", "tmp" })
                own(home(user.name) / "Maildir" / sub);
            if (options.inbox_uid_validity) {
                // The maildir's UID list, as the server writes it for a new inbox (version 3, the
                // UIDVALIDITY, the next UID); the server keeps both and adds what it lacks.
                auto const list = home(user.name) / "Maildir" / "dovecot-uidlist";
                std::ofstream(list) << fmt::format("3 V{} N1\n", *options.inbox_uid_validity);
                own(list);
            }
        }
    }
    // The settings of the IMAP protocol alone, in one block.
    std::string imap_settings;
    if (options.capabilities != DovecotOptions::Capabilities::Full) {
        // Dovecot's own list without MOVE, and without UIDPLUS too when asked.
        bool const uidplus = options.capabilities == DovecotOptions::Capabilities::WithoutMove;
        imap_settings += fmt::format("  imap_capability = IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID "
                                     "ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS THREAD=ORDEREDSUBJECT "
                                     "MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE{} I18NLEVEL=1 "
                                     "CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS BINARY "
                                     "SPECIAL-USE\n",
            uidplus ? " UIDPLUS" : "");
    }
    if (options.connections_per_user)
        imap_settings += fmt::format("  mail_max_userip_connections = {}\n", *options.connections_per_user);
    auto const imap_protocol = imap_settings.empty() ? std::string() : fmt::format("protocol imap {{\n{}}}\n", imap_settings);
    auto const identity = m_certificates.identity();
    if (root) {
        // The key is read by the login processes after they dropped to the login user.
        fs::permissions(identity.private_key, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    // The ports are free when picked, but another process can take one before dovecot binds it;
    // dovecot then exits at once, and the start is tried again with two new ports.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto const ports = closed_ports(2);
        m_plain_port = ports[0];
        m_tls_port = ports[1];
        m_failure.clear();
        launch(identity, imap_protocol, options, { internal_user, internal_group, login_user });
        if (m_failure.find("Address already in use") == std::string::npos)
            return;
        stop();
    }
}

void DovecotServer::launch(TlsIdentity const& identity, std::string const& imap_protocol,
    DovecotOptions const& options, ServiceUsers const& users)
{
    auto const separator = options.separator == DovecotOptions::Separator::Dot ? "." : "/";
    auto const prefix = options.prefix.empty() ? std::string() : fmt::format("  prefix = {}\n", options.prefix);
    auto const sent_auto = options.sent_folder == DovecotOptions::SentFolder::Made ? "create" : "no";
    std::ofstream(m_temp / "dovecot.conf") << fmt::format(R"(base_dir = {temp}/run
instance_name = welkinor-test-{plain}
listen = 127.0.0.1
protocols = imap
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login xoauth2
auth_failure_delay = 0
log_path = {temp}/dovecot.log
default_internal_user = {internal}
default_internal_group = {internal_group}
default_login_user = {login}
first_valid_uid = 100
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {temp}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={temp}/mail/%u
}}
mail_location = maildir:~/Maildir
namespace inbox {{
  inbox = yes
  separator = {separator}
{prefix}  mailbox "{sent_name}" {{
    special_use = \Sent
    auto = {sent_auto}
  }}
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    port = {plain}
  }}
  inet_listener imaps {{
    port = {tls}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
{imap_protocol})",
        fmt::arg("temp", m_temp.path().string()), fmt::arg("plain", m_plain_port), fmt::arg("tls", m_tls_port),
        fmt::arg("cert", identity.certificate_chain.string()), fmt::arg("key", identity.private_key.string()),
        fmt::arg("internal", users.internal), fmt::arg("internal_group", users.internal_group), fmt::arg("login", users.login),
        fmt::arg("uid", m_mail_uid), fmt::arg("gid", m_mail_gid), fmt::arg("separator", separator), fmt::arg("prefix", prefix), fmt::arg("sent_auto", sent_auto),
        fmt::arg("sent_name", options.sent_name),
        fmt::arg("imap_protocol", imap_protocol));
    auto const config = (m_temp / "dovecot.conf").string();
    std::string program = "/usr/sbin/dovecot";
    std::string c_flag = "-c";
    std::string f_flag = "-F";
    char* argv[] = { program.data(), c_flag.data(), const_cast<char*>(config.c_str()), f_flag.data(), nullptr };
    if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        m_pid = -1;
        m_failure = "dovecot could not be started";
        return;
    }
    if (!wait_until([&] { return greets_ready(m_plain_port); }, std::chrono::seconds(20)))
        m_failure = "dovecot did not become ready: " + read_file(m_temp / "dovecot.log");
}

DovecotServer::~DovecotServer() { stop(); }

void DovecotServer::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

fs::path DovecotServer::home(std::string const& user) const { return m_temp / "mail" / user; }

void DovecotServer::own(fs::path const& path) const
{
    if (::getuid() == 0)
        (void)::chown(path.c_str(), m_mail_uid, m_mail_gid);
}

void DovecotServer::break_authentication()
{
    // A file that is only gone reads as one without users; one the server cannot open is a
    // failure of its own. Another size than before, so that the server opens it again.
    auto const passwd = m_temp / "passwd";
    fs::remove(passwd);
    std::ofstream(passwd) << "# unreadable\n";
    fs::permissions(passwd, fs::perms::none);
}

void DovecotServer::seed_inbox(std::string const& user, std::string const& message, int index)
{
    auto const name = fmt::format("{}.M{}P{}.welkinor-test", 1700000000 + index, index, ::getpid());
    auto const path = home(user) / "Maildir" / "new" / name;
    std::ofstream(path, std::ios::binary) << message;
    own(path);
}

std::string DovecotServer::renumber_inbox(std::string const& user, std::uint32_t uid_validity)
{
    auto const changed = run_tool({ "/usr/bin/doveadm", "-c", (m_temp / "dovecot.conf").string(), "mailbox", "update",
        "-u", user, "--uid-validity", std::to_string(uid_validity), "INBOX" });
    if (changed.exit_code != 0)
        return fmt::format("doveadm ended with {}: {}{}", changed.exit_code, changed.output, read_file(m_temp / "dovecot.log"));
    return {};
}

}
