// The Windows side of the background start's safety: the directory check reads the owner and
// the ACL, the report pipe admits only this user, and the child leaves a job that lets it go;
// and a process that keeps its memory private leaves the user's other processes only stopping,
// waiting and naming it.

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/utf16_win32.h"
#include "tests/support/temp_dir.h"

namespace kx::platform {
namespace {

using kx::testing::TempDir;

// A new directory at `path`, then given the DACL of `sddl` (empty: the inherited default), as a
// user would change it afterwards.
bool MakeDirectoryWith(const std::string& path, const std::wstring& sddl) {
  if (!::CreateDirectoryW(Widen(path).c_str(), nullptr)) return false;
  if (sddl.empty()) return true;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  const bool applied =
      ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) &&
      ::SetNamedSecurityInfoW(Widen(path).data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, present ? dacl : nullptr, nullptr) == ERROR_SUCCESS;
  ::LocalFree(descriptor);
  return applied;
}

// The security descriptor of `path` as SDDL, for the failure messages.
std::string DescriptorText(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "(unreadable)";
  }
  wchar_t* text = nullptr;
  std::string result = "(unconvertible)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &text, nullptr)) {
    result = Narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return result;
}

TEST(MakePrivateDirectory, ChecksTheOwnerAndWhoMayWrite) {
  TempDir scratch;
  // A new directory, inheriting the user's temporary directory's ACL, is private.
  const std::string fresh = scratch.File("fresh");
  EXPECT_TRUE(MakePrivateDirectory(fresh)) << DescriptorText(fresh);
  EXPECT_TRUE(MakePrivateDirectory(fresh)) << "an existing private directory is used again";

  // Windows keeps each DACL as given. Wine keeps only what POSIX permission bits can say, so
  // there the rows marked `exact` (rights no bit expresses) cannot be made and are left out.
  struct Case {
    const char* name;
    std::wstring sddl;
    bool accepted;
    bool exact;
  };
  const Case cases[] = {
      {"everyone may write", L"D:P(A;;GA;;;WD)", false, false},
      {"everyone may read", L"D:P(A;;FA;;;SY)(A;;FA;;;OW)(A;;FR;;;WD)", true, false},
      {"only the owner", L"D:P(A;;FA;;;OW)", true, false},
      {"everyone may add files", L"D:P(A;;FA;;;OW)(A;;0x100002;;;WD)", false, true},
      {"users may change the ACL", L"D:P(A;;FA;;;OW)(A;;WD;;;BU)", false, true},
      {"administrators and SYSTEM may write", L"D:P(A;;FA;;;OW)(A;;FA;;;BA)(A;;FA;;;SY)", true,
       true},
      {"entries only for what is made inside", L"D:P(A;;FA;;;OW)(A;OICIIO;GA;;;WD)", true, true},
  };
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
  for (const Case& c : cases) {
    if (wine && c.exact) continue;
    const std::string path = scratch.File(c.name);
    ASSERT_TRUE(MakeDirectoryWith(path, c.sddl)) << c.name;
    const Result<void> made = MakePrivateDirectory(path);
    EXPECT_EQ(made.has_value(), c.accepted) << c.name << ": " << DescriptorText(path);
    if (!made) {
      EXPECT_EQ(made.error().message(), UnsafeDirectoryMessage(path)) << c.name;
    }
  }

  // Owned by the Administrators group rather than the user: refused, where the owner can be set.
  const std::string foreign = scratch.File("foreign owner");
  ASSERT_TRUE(MakeDirectoryWith(foreign, L""));
  std::vector<unsigned char> administrators(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(administrators.size());
  ASSERT_TRUE(
      ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators.data(), &size));
  if (::SetNamedSecurityInfoW(Widen(foreign).data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              administrators.data(), nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
      DescriptorText(foreign).starts_with("O:BA")) {
    EXPECT_FALSE(MakePrivateDirectory(foreign)) << DescriptorText(foreign);
  }
}

// The current user's SID.
std::vector<unsigned char> UserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool read =
      size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  if (!read) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

// Checks whether process `pid` is inside `job`.
void ExpectInJob(std::int64_t pid, HANDLE job, bool expected) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(process, nullptr);
  BOOL in_job = !expected;
  EXPECT_TRUE(::IsProcessInJob(process, job, &in_job));
  EXPECT_EQ(in_job != FALSE, expected);
  ::CloseHandle(process);
}

// A child started from inside a job that lets children leave is started outside it, one started
// inside a job that does not is started inside it, and the report pipe has a protected DACL with
// one entry: this user's.
TEST(StartChild, LeavesAJobThatAllowsItAndReportsOnAnOwnerOnlyPipe) {
  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  ASSERT_TRUE(
      ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  BOOL in_job = FALSE;
  ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), job, &in_job));
  if (!in_job && !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
    ::CloseHandle(job);
    GTEST_SKIP() << "this process cannot join a job here (error " << ::GetLastError() << ")";
  }

  // The child is this test program listing its tests: it ends by itself.
  const Result<std::string> self = ExecutablePath();
  ASSERT_TRUE(self);
  const Result<AppendFile> null_device = OpenAppendFile("NUL", OpenMode::kExisting);
  ASSERT_TRUE(null_device);
  asio::io_context io;
  Result<Child> child =
      StartChild(io.get_executor(), {*self, {"--gtest_list_tests"}, {}}, *null_device);
  ASSERT_TRUE(child) << child.error().message();

  ExpectInJob(child->pid(), job, false);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(
      ::GetSecurityInfo(child->output().native_handle(), SE_KERNEL_OBJECT,
                        DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor),
      static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherited entries would let others in";
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* entry = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &entry));
  EXPECT_EQ(static_cast<ACE_HEADER*>(entry)->AceType, ACCESS_ALLOWED_ACE_TYPE);
  std::vector<unsigned char> user = UserSid();
  ASSERT_FALSE(user.empty());
  EXPECT_TRUE(::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, user.data()));
  ::LocalFree(descriptor);

  EXPECT_TRUE(child->WaitForEnd(std::chrono::seconds(60)));

  // Inside a further job that keeps its children (where jobs nest), the child still starts,
  // inside it.
  const HANDLE keeping = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(keeping, nullptr);
  if (::AssignProcessToJobObject(keeping, ::GetCurrentProcess())) {
    Result<Child> kept =
        StartChild(io.get_executor(), {*self, {"--gtest_list_tests"}, {}}, *null_device);
    ASSERT_TRUE(kept) << kept.error().message();
    ExpectInJob(kept->pid(), keeping, true);
    EXPECT_TRUE(kept->WaitForEnd(std::chrono::seconds(60)));
  }
  ::CloseHandle(keeping);
  ::CloseHandle(job);
}

// Opening this process by its id is checked against its DACL as another process's open would be
// (the pseudo-handle of GetCurrentProcess is not). The DACL found at the start comes back at the
// end, for the tests that follow.
TEST(KeepMemoryPrivate, LeavesTheUserOnlyStoppingWaitingAndNaming) {
  PACL found = nullptr;
  PSECURITY_DESCRIPTOR found_descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &found, nullptr, &found_descriptor),
            ERROR_SUCCESS);
  const auto opens = [](DWORD rights) {
    const HANDLE process = ::OpenProcess(rights, FALSE, ::GetCurrentProcessId());
    if (process != nullptr) ::CloseHandle(process);
    return process != nullptr;
  };
  // Wine leaves an owner its implicit rights to read and change the DACL whatever the entry for
  // OWNER RIGHTS says, which Windows (since Vista) takes in their place.
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
  constexpr DWORD kLeft = PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
  // Each right taken away, by what it would let another process do; the last two are the
  // owner's implicit ones.
  const std::pair<DWORD, const char*> taken[] = {
      {PROCESS_VM_READ, "read memory"},      {PROCESS_VM_WRITE, "write memory"},
      {PROCESS_VM_OPERATION, "map memory"},  {PROCESS_CREATE_THREAD, "start a thread"},
      {PROCESS_DUP_HANDLE, "take a handle"}, {PROCESS_QUERY_INFORMATION, "write a dump"},
      {READ_CONTROL, "read the DACL"},       {WRITE_DAC, "change the DACL"},
  };
  EXPECT_TRUE(opens(kLeft));
  for (const auto& [rights, what] : taken) EXPECT_TRUE(opens(rights)) << what;
  EXPECT_TRUE(KeepMemoryPrivate().has_value());
  EXPECT_TRUE(opens(kLeft));
  for (const auto& [rights, what] : taken) {
    const bool owners = rights == READ_CONTROL || rights == WRITE_DAC;
    EXPECT_EQ(opens(rights), owners && wine) << what;
  }
  EXPECT_EQ(::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, found, nullptr),
            ERROR_SUCCESS);
  ::LocalFree(found_descriptor);
}

}  // namespace
}  // namespace kx::platform
