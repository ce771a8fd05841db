#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/utf16_win32.h"

namespace kx::platform {
namespace {

// The system's text for `error`, without its final line break.
std::unexpected<Error> failWith(DWORD error = ::GetLastError()) {
  wchar_t* text = nullptr;
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message =
      size > 0 ? std::wstring(text, size) : L"system error " + std::to_wstring(error);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.pop_back();
  }
  return Fail(Narrow(message));
}

// A handle closed on destruction.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~OwnedHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

// The SID of the user this process runs as (its token's user), or empty.
std::vector<unsigned char> currentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return {};
  }
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const DWORD length = ::GetLengthSid(sid);
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + length);
}

// A security descriptor made from SDDL text that names the current user (`sddl` receives the
// user's SID as text). Freed with LocalFree; null when it could not be made.
struct UserDescriptor {
  template <class Sddl>
  explicit UserDescriptor(Sddl sddl) {
    std::vector<unsigned char> sid = currentUserSid();
    wchar_t* text = nullptr;
    if (sid.empty() || !::ConvertSidToStringSidW(sid.data(), &text)) return;
    const std::wstring user(text);
    ::LocalFree(text);
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl(user).c_str(), SDDL_REVISION_1,
                                                           &descriptor, nullptr);
  }
  ~UserDescriptor() {
    if (descriptor != nullptr) ::LocalFree(descriptor);
  }
  UserDescriptor(const UserDescriptor&) = delete;
  UserDescriptor& operator=(const UserDescriptor&) = delete;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
};

// Grants the current user everything and nobody else anything, for objects other processes must
// not open (the report pipe): a protected DACL (no inherited entries) of one entry.
std::wstring ownerOnly(const std::wstring& user) { return L"D:P(A;;GA;;;" + user + L")"; }

// True when the ACE's rights let their holder add to or change the directory.
bool grantsWriting(ACCESS_MASK mask) {
  constexpr ACCESS_MASK kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                   FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                                   WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  return (mask & kWriting) != 0;
}

// True when `sid` is the user's own or one that administers the machine anyway (SYSTEM, the
// Administrators group), as root is on POSIX.
bool trustedWriter(PSID sid, const std::vector<unsigned char>& user) {
  if (::EqualSid(sid, const_cast<unsigned char*>(user.data()))) return true;
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// The directory at `path` is owned by the current user and no one else may write to it.
bool ownedAndPrivate(const std::wstring& path) {
  const std::vector<unsigned char> user = currentUserSid();
  if (user.empty()) return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // No DACL at all grants everyone everything.
  bool fine = owner != nullptr && dacl != nullptr &&
              ::EqualSid(owner, const_cast<unsigned char*>(user.data()));
  for (DWORD i = 0; fine && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) {
      fine = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries only for what will be made inside do not govern the directory itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (grantsWriting(allowed->Mask) && !trustedWriter(sid, user)) fine = false;
  }
  ::LocalFree(descriptor);
  return fine;
}

bool writeAll(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Creates `path` after its missing parents; the root and existing directories are left alone.
DWORD createWithParents(const std::wstring& path) {
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return ERROR_ALREADY_EXISTS;
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  while (end > 0 && !isSeparator(path[end - 1])) --end;
  if (end > 0) {
    const DWORD parent = createWithParents(path.substr(0, end - 1));
    if (parent != ERROR_SUCCESS && parent != ERROR_ALREADY_EXISTS) return parent;
  }
  if (!::CreateDirectoryW(path.c_str(), nullptr)) return ::GetLastError();
  return ERROR_SUCCESS;
}

// One argument as CommandLineToArgvW reads it back: in quotes when it is empty or holds a blank
// or a quote; inside quotes, a backslash run is doubled before a quote (which gets one more
// backslash) and at the end, and left alone elsewhere.
void appendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program name is read up to the next quote without escapes; a path holds no quote.
std::wstring commandLine(const ChildCommand& command) {
  std::wstring line = L"\"" + Widen(command.executable) + L"\"";
  for (const std::string& arg : command.args) {
    line += L' ';
    appendQuoted(line, Widen(arg));
  }
  return line;
}

// "name=value\0" entries and a final "\0". The entries hold the tunnel code: the block is made
// in room reserved once (no UTF-8 byte becomes more than one UTF-16 unit, and four bytes become
// two), so no grown copy is left behind, and each entry's own UTF-16 copy is wiped.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::size_t units = 2;
  for (const std::string& entry : entries) units += entry.size() + 1;
  std::wstring block;
  block.reserve(units);
  for (const std::string& entry : entries) {
    std::wstring wide = Widen(entry);
    block += wide;
    block += L'\0';
    Wipe(wide);
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// An inheritable copy of `handle` for the child; the original stays private.
OwnedHandle inheritableCopy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return OwnedHandle();
  }
  return OwnedHandle(copy);
}

// A pipe with an overlapped read end, which Asio can read and cancel: an anonymous pipe cannot
// be overlapped, so this is a named pipe of one instance with a name used once.
Result<std::pair<OwnedHandle, OwnedHandle>> makePipe() {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\kx-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64()) + L"-" +
                            std::to_wstring(serial.fetch_add(1));
  // Only this user may open the pipe: another local process could otherwise connect to its one
  // instance first and make the start fail (or write a report of its own).
  const UserDescriptor owner_only(ownerOnly);
  if (owner_only.descriptor == nullptr) return failWith();
  SECURITY_ATTRIBUTES private_pipe{sizeof(SECURITY_ATTRIBUTES), owner_only.descriptor, FALSE};
  OwnedHandle read_end(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      &private_pipe));
  if (!read_end.valid()) return failWith();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle write_end(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end.valid()) return failWith();
  return std::pair(std::move(read_end), std::move(write_end));
}

// True when this process runs inside a job.
bool inJob() {
  BOOL in_job = FALSE;
  return ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) && in_job;
}

}  // namespace

std::string TempDirectory() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD size = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (size == 0 || size > MAX_PATH + 1) return ".";
  return Narrow(std::wstring_view(buffer, size));
}

std::string UserDirectoryName(std::string_view name) { return std::string(name); }

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.ends_with('\\') && !path.ends_with('/')) path += '\\';
  return path.append(name);
}

// As on POSIX: a real directory (a reparse point, a link or junction, could lead the log
// elsewhere), owned by the current user, and writable by no one else than the user, SYSTEM and
// the Administrators group. The user's own temporary directory passes by its inherited ACL.
Result<void> MakePrivateDirectory(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD made = createWithParents(wide);
  if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return failWith(made);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failWith();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !ownedAndPrivate(wide)) {
    return std::unexpected(Error(UnsafeDirectoryMessage(path)));
  }
  return {};
}

Result<std::string> AbsolutePath(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return failWith();
  std::wstring absolute(size, L'\0');
  const DWORD written = ::GetFullPathNameW(wide.c_str(), size, absolute.data(), nullptr);
  if (written == 0 || written >= size) return failWith();
  absolute.resize(written);
  return Narrow(absolute);
}

Result<std::string> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return failWith();
    if (size < buffer.size()) {
      buffer.resize(size);
      return Narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<void> KeepMemoryPrivate() {
  // SYSTEM keeps every right: the console's control events arrive on a thread that the system
  // starts in this process. The user keeps stopping, waiting and naming (taskkill, the shell's
  // wait, a process list), and so does the owner: an entry for OWNER RIGHTS (S-1-3-4) takes the
  // place of the owner's implicit right to change the DACL, which would otherwise undo all this.
  constexpr DWORD kLeft = PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
  const UserDescriptor kept([](const std::wstring& user) {
    wchar_t rights[16];
    std::swprintf(rights, std::size(rights), L"0x%lx", static_cast<unsigned long>(kLeft));
    const std::wstring left = L";;" + std::wstring(rights) + L";;;";
    return L"D:P(A;;GA;;;SY)(A" + left + user + L")(A" + left + L"S-1-3-4)";
  });
  if (kept.descriptor == nullptr) return failWith();
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(kept.descriptor, &present, &dacl, &defaulted) || !present) {
    return failWith();
  }
  const DWORD set =
      ::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, dacl, nullptr);
  if (set != ERROR_SUCCESS) return failWith(set);
  return {};
}

bool AppendFile::Write(std::string_view text) {
  return is_open() && writeAll(reinterpret_cast<HANDLE>(native_), text);
}

void AppendFile::Close() {
  if (is_open()) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, kClosed)));
}

Result<AppendFile> OpenAppendFile(const std::string& path, OpenMode mode) {
  // Append-only access makes every write land at the end of the file.
  const DWORD disposition = mode == OpenMode::kExisting ? OPEN_EXISTING : OPEN_ALWAYS;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL |
                      (mode == OpenMode::kCreateNoFollowLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  OwnedHandle file(::CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 disposition, flags, nullptr));
  if (!file.valid()) return failWith();
  if (mode == OpenMode::kCreateNoFollowLink) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return failWith();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return failWith(ERROR_CANT_ACCESS_FILE);
    }
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(file.release()));
}

struct Child::Handle {
  OwnedHandle process;
  DWORD pid = 0;
};

Child::Child(std::unique_ptr<Handle> handle, PipeReader output)
    : handle_(std::move(handle)), output_(std::move(output)) {}

Child::Child(Child&& other) noexcept = default;

// Closing the process handle (in Handle) releases the child without ending it.
Child::~Child() = default;

std::int64_t Child::pid() const { return handle_->pid; }

Result<void> Child::Release() {
  if (handle_->process.valid() && !::CloseHandle(handle_->process.release())) return failWith();
  return {};
}

bool Child::WaitForEnd(std::chrono::milliseconds limit) {
  return !handle_->process.valid() ||
         ::WaitForSingleObject(handle_->process.get(), static_cast<DWORD>(limit.count())) ==
             WAIT_OBJECT_0;
}

void Child::TerminateAndWait(std::chrono::milliseconds /*grace*/) {
  if (!handle_->process.valid()) return;
  // A console-less child has no clean stop to ask for; a failure means it has already ended.
  ::TerminateProcess(handle_->process.get(), 1);
  ::WaitForSingleObject(handle_->process.get(), INFINITE);
  ::CloseHandle(handle_->process.release());
}

Result<Child> StartChild(const asio::any_io_executor& executor, const ChildCommand& command,
                         const AppendFile& standard_error) {
  Result<std::pair<OwnedHandle, OwnedHandle>> pipe = makePipe();
  if (!pipe) return std::unexpected(std::move(pipe.error()));
  auto& [read_end, write_end] = *pipe;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const OwnedHandle null_device(::CreateFileW(L"NUL", GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  const OwnedHandle log = inheritableCopy(reinterpret_cast<HANDLE>(standard_error.native()));
  if (!null_device.valid() || !log.valid()) return failWith();

  // Only these three handles reach the child, whatever else this process holds inheritable.
  HANDLE inherited[] = {null_device.get(), write_end.get(), log.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return failWith();
  struct ListCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListCleanup() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return failWith();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = log.get();
  startup.lpAttributeList = attributes;

  const std::wstring application = Widen(command.executable);
  std::wstring command_line = commandLine(command);
  std::wstring environment = environmentBlock(command.environment);
  // The block holds the tunnel code; the child has its own copy once it has started.
  struct WipeBlock {
    std::wstring& block;
    ~WipeBlock() { Wipe(block); }
  } wipe_block{environment};
  // DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP (0x208): no console, a process group of its own.
  // A terminal may run us in a job that ends its processes when it closes; where that job lets
  // a child leave it, the child does (CREATE_BREAKAWAY_FROM_JOB) and outlives the terminal. The
  // job's answer is the start's own: asking for its limits first would read only the innermost
  // of nested jobs (and nothing at all under Wine).
  const DWORD base = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                     EXTENDED_STARTUPINFO_PRESENT;
  const DWORD breakaway = inJob() ? CREATE_BREAKAWAY_FROM_JOB : 0;
  PROCESS_INFORMATION started{};
  bool created = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                  base | breakaway, environment.data(), nullptr,
                                  &startup.StartupInfo, &started);
  if (!created && breakaway != 0 && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // The job does not let children leave: start it inside, as 0x208.
    created = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                               base, environment.data(), nullptr, &startup.StartupInfo, &started);
  }
  if (!created) return failWith();
  ::CloseHandle(started.hThread);

  // This process's write end closes on return, so the reader sees the end of the stream as soon
  // as the child closes its standard output or ends.
  auto handle = std::make_unique<Child::Handle>();
  handle->process = OwnedHandle(started.hProcess);
  handle->pid = started.dwProcessId;
  return Child(std::move(handle), PipeReader(executor, read_end.release()));
}

bool WriteStandardOutput(std::string_view text) {
  std::fflush(stdout);
  return writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), text);
}

void CloseStandardOutput() {
  std::fflush(stdout);
  // Moving the C runtime's descriptor 1 onto the null device closes the pipe's handle and keeps
  // the descriptor taken, so stray output cannot reach a later handle.
  const HANDLE pipe = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const int null_device = ::_open("NUL", _O_WRONLY);
  if (null_device >= 0) {
    ::_dup2(null_device, 1);
    ::_close(null_device);
  }
  if (::GetStdHandle(STD_OUTPUT_HANDLE) == pipe) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
    if (null_device < 0) ::CloseHandle(pipe);
  }
}

}  // namespace kx::platform
