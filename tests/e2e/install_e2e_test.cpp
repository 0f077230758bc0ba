// The installation an operator makes: `cmake --install` of this build into a prefix
// of the test's own, then the installed server, started with the command line of the
// installed systemd unit, against the installed simulated gateway and configuration
// service, until the installed POS client gets a sale approved.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/kvr_app.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/service_unit.h"

namespace {

constexpr char kUnitInPrefix[] = "/lib/systemd/system/kvr-elavon-host.service";
constexpr char kUnitInTree[] = KVR_SOURCE_DIR "/app/shell/kvr-elavon-host.service";

int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
  return ::pclose(pipe);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of the unit's first "key=" line ("" when there is none).
std::string UnitValue(const std::string& unit, const std::string& key) {
  for (const std::string& line : Lines(unit)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// The unit that the README shows: the first block of lines indented by four blanks
// after the paragraph that opens with "The systemd unit (", without the indent.
std::string ReadmeUnit(const std::string& readme) {
  enum { kBefore, kParagraph, kBlock } where = kBefore;
  std::string unit;
  for (const std::string& line : Lines(readme)) {
    const bool indented = line.rfind("    ", 0) == 0;
    if (where == kBefore) {
      if (line.rfind("The systemd unit (", 0) == 0) where = kParagraph;
    } else if (where == kParagraph) {
      if (indented) where = kBlock;
    }
    if (where != kBlock) continue;
    if (line.empty()) {
      unit += "\n";
      continue;
    }
    if (!indented) break;
    unit += line.substr(4) + "\n";
  }
  while (unit.size() >= 2 && unit.compare(unit.size() - 2, 2, "\n\n") == 0) unit.pop_back();
  return unit;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

std::string CommandLine(const std::vector<pos_client::TStreamItem>& items) {
  std::string line;
  for (const auto& item : items) line += " '" + item.name + "=" + item.value + "'";
  return line;
}

class InstallE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    prefix_ = scratch_.path() + "/prefix";
    std::string output;
    const int status = RunCommand("timeout 120 '" KVR_CMAKE_COMMAND "' --install '" KVR_BUILD_DIR "' --strip --prefix '" +
                                      prefix_ + "'",
                                  &output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    unit_ = ReadText(prefix_ + kUnitInPrefix);
  }

  // A folder of the scratch folder, made with mode (as the README's steps make them).
  std::string Folder(const std::string& name, mode_t mode) {
    const std::string path = scratch_.path() + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    return path;
  }

  e2e::ScratchFolder scratch_;
  std::string prefix_;
  std::string unit_;
};

TEST_F(InstallE2ETest, PutsTheServerTheToolsAndTheUnitInPlace) {
  for (const char* program : {"kvr-elavon-host", "pos-client", "elavon-sim", "rvcs-sim", "fake-modem", "pipe-client"}) {
    EXPECT_TRUE(IsExecutableFile(prefix_ + "/bin/" + program)) << program;
  }
  // Installed stripped, as the README installs it: no debug sections (the build's own
  // binary keeps them for the developer).
  std::string sections;
  ASSERT_EQ(RunCommand("readelf -S --wide '" + prefix_ + "/bin/kvr-elavon-host'", &sections), 0) << sections;
  EXPECT_NE(sections.find(".text"), std::string::npos) << sections;
  EXPECT_EQ(sections.find(".debug_"), std::string::npos) << sections;
  ASSERT_FALSE(unit_.empty()) << prefix_ + kUnitInPrefix;
  struct stat st {};
  ASSERT_EQ(::stat((prefix_ + kUnitInPrefix).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The installed unit is the tree's, its ExecStart naming the server of this prefix.
  EXPECT_EQ(UnitValue(unit_, "ExecStart"), prefix_ + "/bin/kvr-elavon-host /started_as_service");
  std::string tree = ReadText(kUnitInTree);
  const std::string tree_exec = "ExecStart=/opt/kvr-elavon/bin/";
  ASSERT_NE(tree.find(tree_exec), std::string::npos) << tree;
  tree.replace(tree.find(tree_exec), tree_exec.size(), "ExecStart=" + prefix_ + "/bin/");
  EXPECT_EQ(unit_, tree);
}

TEST_F(InstallE2ETest, TheInstalledServerGetsASaleApprovedFromTheInstalledPeers) {
  const std::string bin = prefix_ + "/bin/";
  const std::string certs = Folder("certs", 0700);
  std::string output;
  ASSERT_EQ(RunCommand("timeout 60 '" + bin + "elavon-sim' --make-certs-only --certs '" + certs + "'", &output), 0)
      << output;

  const int gateway_port = e2e::FreePort();
  e2e::ServerProcess gateway(bin + "elavon-sim", Folder("gateway", 0700), {});
  ASSERT_TRUE(gateway.Start(gateway_port, 15000, {"--certs", certs, "--port", std::to_string(gateway_port), "--quiet"}))
      << gateway.Output();
  const int service_port = e2e::FreePort();
  e2e::ServerProcess service(bin + "rvcs-sim", Folder("service", 0700), {});
  ASSERT_TRUE(service.Start(service_port, 15000,
                            {"--certs", certs, "--port", std::to_string(service_port), "--set", "19=4", "--quiet"}))
      << service.Output();

  // The server as the unit starts it: its command line, working folder, clean
  // environment, umask and core limit, its folders moved to the test's, and the
  // endpoints of its commented lines set to the installed peers.
  const e2e::ServiceUnit unit(unit_);
  const std::vector<std::string> exec = unit.Words("ExecStart");
  ASSERT_EQ(exec.size(), 2u) << unit_;
  EXPECT_EQ(exec[0], bin + "kvr-elavon-host");
  const std::vector<std::string> writable = unit.Words("ReadWritePaths");
  ASSERT_EQ(writable.size(), 2u) << unit_;
  EXPECT_EQ(writable[0], unit.Value("WorkingDirectory"));
  const e2e::FolderMap folders = {{writable[0], Folder("work", 0700)},
                                  {writable[1], Folder("home", 0700)},
                                  {"%t/" + unit.Value("RuntimeDirectory"),
                                   Folder("runtime", static_cast<mode_t>(std::stoi(
                                                         unit.Value("RuntimeDirectoryMode"), nullptr, 8)))}};
  std::map<std::string, std::string> env = e2e::ServiceEnvironment(unit, folders, scratch_.path());
  EXPECT_EQ(env["KVR_HOME"], folders[1].second);
  EXPECT_EQ(env["XDG_RUNTIME_DIR"], folders[2].second);
  const int client_port = e2e::FreePort();
  const std::string gateway_address = "127.0.0.1:" + std::to_string(gateway_port);
  const std::string service_address = "127.0.0.1:" + std::to_string(service_port);
  const std::map<std::string, std::string> endpoints = {{"KVR_CLIENT_PORT", std::to_string(client_port)},
                                                        {"KVR_ELAVON_GATEWAY", gateway_address},
                                                        {"KVR_RVCS_PRIMARY", service_address},
                                                        {"KVR_RVCS_SECONDARY", service_address},
                                                        {"SSL_CERT_FILE", certs + "/ca.pem"}};
  for (const auto& [name, value] : endpoints) {
    // Each is named in the unit, for the operator to fill in.
    EXPECT_NE(unit_.find("# Environment=" + name + "="), std::string::npos) << name;
    env[name] = value;
  }
  e2e::ServerProcess server(exec[0], e2e::MapFolder(unit.Value("WorkingDirectory"), folders), env);
  server.InheritOnly(e2e::ServiceInheritedVariables());
  server.SetUmask(std::stoi(unit.Value("UMask"), nullptr, 8));
  server.SetCoreLimit(std::stol(unit.Value("LimitCORE")));
  // No parameters are stored: the port opens only after the download from the service.
  ASSERT_TRUE(server.Start(client_port, 60000, std::vector<std::string>(exec.begin() + 1, exec.end())))
      << server.Output() << "\n" << server.LogText();

  const auto sale = e2e::CreditSale("10.00");
  e2e::RecordCardSecrets(sale);
  output.clear();
  const int status = RunCommand("timeout 60 '" + bin + "pos-client' session --port " + std::to_string(client_port) +
                                    " --marker M --wait 30" + CommandLine(sale),
                                &output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << "\n" << server.LogText();
  EXPECT_NE(output.find("<CmdStatus>Approved</CmdStatus>"), std::string::npos) << output;

  int end = -1;
  ASSERT_TRUE(server.Stop(40000, &end));
  EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 0) << end;
  EXPECT_NE(server.LogText().find("Interfaces Stopped."), std::string::npos) << server.LogText();
  // Nothing of Qt's offscreen platform in the journal: a start and a stop say nothing.
  EXPECT_EQ(server.Output(), "");
  // What the service made is its user's only (UMask=).
  for (const std::string& made : {folders[0].second + "/QUILLON_LOGS", folders[1].second + "/keys"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 077, 0u) << made;
  }
}

bool HaveSystemdAnalyze() {
  std::string output;
  return RunCommand("systemd-analyze --version", &output) == 0;
}

// The installed unit as systemd reads it: no error, and the sandbox keeps its
// exposure (systemd-analyze security) at 2.0 or below.
TEST_F(InstallE2ETest, TheInstalledUnitVerifiesAndKeepsItsSandbox) {
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string unit_file = prefix_ + kUnitInPrefix;
  std::string output;
  EXPECT_EQ(RunCommand("timeout 60 systemd-analyze verify --man=no '" + unit_file + "'", &output), 0) << output;
  EXPECT_EQ(output, "");
  output.clear();
  const int status =
      RunCommand("timeout 60 systemd-analyze security --offline=true --threshold=20 '" + unit_file + "'", &output);
  if (output.find("--offline") != std::string::npos && output.find("nrecognized") != std::string::npos) {
    GTEST_SKIP() << "this systemd-analyze has no --offline: " << output;
  }
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Overall exposure level"), std::string::npos) << output;
}

// The unit's restart rule: a failed start (status 1) is tried again after 30 s; a
// start refused because another instance runs (kExitAlreadyRunning) is not, since it
// would only be refused again, every 30 s, for as long as the other one runs.
TEST(InstallUnitTest, RestartsAFailedStartButNotARefusedOne) {
  const e2e::ServiceUnit unit = e2e::ServiceUnit::Read(kUnitInTree);
  ASSERT_FALSE(unit.text().empty()) << kUnitInTree;
  EXPECT_EQ(unit.Value("Restart"), "on-failure");
  EXPECT_EQ(unit.Value("RestartSec"), "30");
  const std::vector<std::string> prevented = unit.Words("RestartPreventExitStatus");
  EXPECT_EQ(prevented, std::vector<std::string>{std::to_string(kExitAlreadyRunning)});
  EXPECT_NE(kExitAlreadyRunning, 1);
}

// The README's example unit is the unit that the install puts in place.
TEST(InstallReadmeTest, TheReadmeShowsTheUnitOfTheTree) {
  const std::string unit = ReadText(kUnitInTree);
  ASSERT_FALSE(unit.empty()) << kUnitInTree;
  EXPECT_EQ(ReadmeUnit(ReadText(KVR_SOURCE_DIR "/README.md")), unit);
}

}  // namespace
