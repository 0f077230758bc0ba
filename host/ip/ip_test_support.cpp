/*
 * Prepares one test process and offers helpers that tests call once it is ready. Everything the
 * process creates sits under a folder named by its pid, and that folder is deleted at exit.
 * PrepareProcess must run before the others: it creates that folder, points KVR_HOME into it,
 * ensures the log folder exists and initialises g_SspiInterface, which NewClient then draws on.
 * SetVerifySslCertificate writes to g_ParamStore, and NewClient reads it at the moment of the
 * call.
 */
#include "host/ip/ip_test_support.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <gtest/gtest.h>

#include "core/log/logger.h"
#include "core/params/param_store.h"
#include "host/ip/sspi_interface.h"
#include "platform/fs/files.h"
#include "platform/text/format.h"

namespace host_ip_testing {

namespace {

// Everything a test process makes goes into a folder of its own (test processes run
// side by side in one working folder), removed when the process ends.
const std::string& ProcessFolder() {
  // The path is made absolute once, on first use, so a later change of working folder does not
  // move it.
  static const std::string folder = std::filesystem::absolute("ip_test_" + std::to_string(::getpid())).string();
  return folder;
}

void RemoveProcessFolder() {
  std::error_code ignored;
  // The error_code overload is used so that a failed removal at exit throws nothing.
  std::filesystem::remove_all(ProcessFolder(), ignored);
}

}  // namespace

void PrepareProcess() {
  static std::once_flag once;
  // A failing ASSERT returns only from this lambda. call_once still counts it as run, so later
  // calls do not retry the steps left undone.
  std::call_once(once, [] {
    ASSERT_TRUE(std::filesystem::create_directories(ProcessFolder() + "/home"));
    // The cleanup is registered only after the folder exists.
    std::atexit(&RemoveProcessFolder);
    ::setenv("KVR_HOME", (ProcessFolder() + "/home").c_str(), 1);
    // The process's logger writes into this folder of the working folder.
    ASSERT_TRUE(platform::fs::CreateFolder("QUILLON_LOGS") || platform::fs::FolderExists("QUILLON_LOGS"));
    // This is the last step, so the SSPI set-up runs with KVR_HOME already pointing into the
    // process folder.
    ASSERT_TRUE(g_SspiInterface.Initialize());
  });
}

void SetVerifySslCertificate(const std::string& value) {
  CParamSettings settings;
  // Starting from defaults resets every other parameter as well, not just this one.
  settings.ResetToDefaults();
  CParamMap params = settings.GetParams();
  CParamEntry entry;
  ASSERT_TRUE(params.Lookup(kParmVerifySslCertificate, &entry));
  // The entry's format and name are copied, and only the value is replaced.
  params.SetAt(kParmVerifySslCertificate, CParamEntry(entry.GetFormat(), entry.GetName(), value));
  settings.SetParams(params);
  ASSERT_TRUE(g_ParamStore.Replace(settings));
  // Reading the value back confirms the store kept it unchanged.
  ASSERT_EQ(g_ParamStore.GetSettings().GetParams().GetParamValue(kParmVerifySslCertificate), value);
}

elavon_sim::TestPkiFiles MakePki(const std::string& name, const elavon_sim::TestPkiOptions& options) {
  elavon_sim::TestPkiFiles files;
  std::string error;
  const std::string folder = ProcessFolder() + "/pki_" + name;
  // EXPECT rather than ASSERT, so a failure still returns whatever files were filled in, with the
  // error text attached.
  EXPECT_TRUE(elavon_sim::MakeTestPki(folder, options, &files, &error)) << error;
  return files;
}

elavon_sim::TestPkiFiles WithRootSentAlong(const elavon_sim::TestPkiFiles& files) {
  elavon_sim::TestPkiFiles with_root = files;
  with_root.cert_file = files.cert_file + ".chain";
  std::string server_pem, ca_pem;
  EXPECT_TRUE(platform::fs::ReadFile(files.cert_file, &server_pem));
  EXPECT_TRUE(platform::fs::ReadFile(files.ca_file, &ca_pem));
  // The PEM texts are joined, server certificate first and CA after it.
  EXPECT_TRUE(platform::fs::ReplaceFile(with_root.cert_file, server_pem + ca_pem));
  return with_root;
}

std::string PolicyFailure(platform::tls::DWORD error, const std::string& more) {
  // The error is cast to int to match %d.
  return platform::Format("VerifyCertificateChain Failed (F) - Error = %d more: ", static_cast<int>(error)) + more;
}

namespace {
void Restore(const char* name, bool had, const std::string& value) {
  if (had) {
    ::setenv(name, value.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}
}  // namespace

ScopedTrust::ScopedTrust(const std::string& ca_file) {
  const char* file = ::getenv("SSL_CERT_FILE");
  const char* dir = ::getenv("SSL_CERT_DIR");
  // Presence is kept apart from the value, so an absent variable and an empty one are restored
  // differently.
  m_HadFile = file != nullptr;
  m_HadDir = dir != nullptr;
  if (file) m_PreviousFile = file;
  if (dir) m_PreviousDir = dir;
  const std::string empty = ProcessFolder() + "/empty_cert_dir";
  ::mkdir(empty.c_str(), 0700);
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", empty.c_str(), 1);
}

ScopedTrust::~ScopedTrust() {
  Restore("SSL_CERT_FILE", m_HadFile, m_PreviousFile);
  Restore("SSL_CERT_DIR", m_HadDir, m_PreviousDir);
}

std::unique_ptr<CElavonSslClient> NewClient() {
  // The verify flag is read from g_ParamStore at this call, so it reflects the latest
  // SetVerifySslCertificate.
  return std::make_unique<CElavonSslClient>(g_SspiInterface.GetFunctionTable(), g_SspiInterface.GetCredentials(),
                                            VerifySslCertificateWanted(g_ParamStore.GetSettings()));
}

CElavonTran TranWithMessage(const std::string& message) {
  CElavonTran tran;
  tran.m_HostRequest = message;
  return tran;
}

std::string LogText() {
  // The logger is flushed first so that pending lines reach the files.
  EXPECT_TRUE(GetLogger().Flush(5000));
  std::string text;
  if (DIR* dir = ::opendir("QUILLON_LOGS")) {
    while (dirent* entry = ::readdir(dir)) {
      std::string content;
      // Names starting with '.' are skipped, which includes "." and "..". Files are appended in
      // readdir order, which POSIX leaves unspecified.
      if (entry->d_name[0] != '.' && platform::fs::ReadFile(std::string("QUILLON_LOGS/") + entry->d_name, &content)) {
        text += content;
      }
    }
    ::closedir(dir);
  }
  return text;
}

}  // namespace host_ip_testing
