// The object door end to end: this process serves the real stream object
// (over the fake engine) and a recording object through their sockets in a
// private runtime folder; players are proxies in this process, clients in
// processes of their own, raw sockets and zentstream-ctl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/ZentStreamMarshal.h"
#include "platform/ClassObjects.h"
#include "platform/Door.h"
#include "platform/Module.h"
#include "stream/ZentStreamLib.h"
#include "soap/AccessPassword.h"
#include "soap/PortBlock.h"
#include "stream/ZentStreamSvr.h"
#include "tests/fake_engine/FakeEngineClient.h"

// Runs the door's server inside the test process and drives it from three sides: proxies in this
// process, helper programs spoken to line by line through Child, and raw sockets that send
// hand-made frames. The fixture registers two classes for each test: one makes real stream objects
// whose effects are read from the fake engine's records, the other makes recording objects that
// log into the shared Recorder and answer from it. A test scripts the engine or the Recorder
// first, then calls, then compares the log. Connections end asynchronously, so their effects are
// polled for with WaitFor. The runtime folder is put in the environment before any socket path is
// built, and spawned children inherit it.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Polls the condition every 2 ms and looks at it before the clock, so a condition that already
// holds returns at once, and one that comes true during the last sleep still counts. The condition
// runs on the calling thread, possibly thousands of times, so it must bear being repeated.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Two lower-case digits per byte: 02 00 FF 7F gives "0200ff7f". The loop variable is unsigned
// because a plain char holding 0xFF could be sign-extended, print as eight digits and be cut to
// three by the small buffer.
std::string Hex(const std::string& bytes) {
  std::string out;
  char digits[4];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

// UTF-16 units as hex, so that null, empty, NULs and lone surrogates show.
std::string Units(const char16_t* text, size_t length) {
  std::string out;
  char unit[8];
  for (size_t i = 0; i < length; ++i) {
    // A dot goes before every unit but the first, so u"a\0b" with length 3 reads "0061.0000.0062".
    std::snprintf(unit, sizeof unit, "%s%04x", i ? "." : "", static_cast<unsigned>(text[i]));
    out += unit;
  }
  // A word stands for zero units, because a blank would be hard to see inside a recorded line and
  // could not be told from a missing field.
  return out.empty() ? "empty" : out;
}
// Null is sorted out before the length is taken, so a null BSTR and an allocated one of length 0
// read differently. The length comes from the string itself, so embedded NULs are shown too.
std::string Show(BSTR text) { return text ? Units(text, SysStringLen(text)) : "null"; }
// Yields the same text as the BSTR overload for the same units, which lets a test compare what it
// sent with what the object logged.
std::string Show(const std::optional<std::u16string>& text) {
  return text ? Units(text->data(), text->size()) : "null";
}

// --- A child process with pipes to its standard input and output ----------------------

class Child {
 public:
  // `env` entries replace or add to this process's environment. Standard
  // error is ours unless `captureErrors`.
  explicit Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                 bool captureErrors = false) {
    int in[2], out[2], err[2] = {-1, -1};
    // All pipe ends are close-on-exec; the child keeps just the copies that dup2 makes at 0, 1 and
    // 2. If it inherited the write end of its own input, CloseInput would never give it an end of
    // file, and a child spawned later could hold an earlier one's pipes open. Failure aborts
    // because a constructor cannot use the ASSERT macros.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    if (captureErrors && ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (captureErrors) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // Inherited entries whose name is in `env` are left out here and added below with the new
      // value, so the child never sees two entries of one name.
      if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
    }
    for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
    // The argument and environment arrays point into the strings of `argv` and `envText`. Both
    // must be complete by now: a later push_back could move the strings and leave these pointers
    // dangling.
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] has to be a path. On failure pid_ becomes -1,
    // which Started reports and which makes Wait return -1 and the destructor skip the kill.
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent gives up its copies of the child's ends. While it held a write end itself,
    // reading the child's output or errors would never reach an end of file.
    if (captureErrors) ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // The object owns a process and up to three descriptors; a copy would kill and close them a
  // second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Input is closed first, then a child not yet collected is killed and waited for, so no test
  // leaves a running process or a zombie behind, even when an assertion ends it early.
  ~Child() {
    CloseInput();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // One line of output without its end; empty at the end or after 30 s.
  std::string ReadLine() {
    // Takes a line from buffer_ if a whole one is there, else reads more. One read may bring
    // several lines; the surplus stays in buffer_ for the next call.
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      char chunk[4096];
      // On a timeout the bytes of an unfinished line stay in buffer_, so a later call can still
      // complete it.
      if (::poll(&p, 1, 30000) <= 0) return std::string();
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        // At the end of output a last line without a newline is handed out as it is, and buffer_
        // is left empty, so further calls return an empty string.
        std::string rest;
        rest.swap(buffer_);
        return rest;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Everything up to the end of output, or of captured errors.
  std::string ReadAll() {
    // Starts with what earlier ReadLine calls had read ahead; otherwise those bytes would be lost.
    std::string all;
    all.swap(buffer_);
    return all + Drain(out_);
  }
  std::string ReadErrors() { return err_ >= 0 ? Drain(err_) : std::string(); }
  // One request line, one answer line. The helper has to answer each request with exactly one
  // line, or each later answer would be matched to the wrong request.
  std::string Ask(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "write failed";
    return ReadLine();
  }
  // The -1 makes a second call do nothing, which the destructor counts on after a test has closed
  // the input itself.
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Ctrl-C, and the exit code. Sent again while the child lives (10 s at
  // most): under ThreadSanitizer, whose runtime defers a signal to the
  // child's next intercepted call, one was seen to go missing.
  int Interrupt() {
    // 50 rounds of one signal and 20 polls of 10 ms make up the 10 s. After that the blocking Wait
    // takes over; for a child that never started the loop is skipped and Wait returns -1.
    for (int i = 0; i < 50 && pid_ > 0; ++i) {
      ::kill(pid_, SIGINT);
      for (int j = 0; j < 20; ++j) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          // The process is collected now, so the destructor must neither signal nor wait for this
          // pid again.
          reaped_ = true;
          return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return Wait();
  }
  // The exit code, or 128 + the signal.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // A signal that interrupts the wait is no result: without the retry, `status` would still be 0
    // and look like a normal exit.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // A child ended by SIGKILL, signal 9, gives 137, which keeps it apart from the small exit
    // codes that the helpers use.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // The 30 s limit is for each wait, not for the whole, so a slow but steady writer is read to its
  // end. A timeout or an error returns what has come so far.
  static std::string Drain(int fd) {
    std::string all;
    char chunk[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      all.append(chunk, static_cast<size_t>(n));
    }
    return all;
  }

  pid_t pid_ = -1;
  // Set once waitpid has collected the child. From then on the system may give the pid to another
  // process, and the destructor must not kill that one.
  bool reaped_ = false;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buffer_;
};

// Gives helper programs as paths, as Child needs them.
std::string Beside(const char* name) { return platform::GetModuleFolder() + "/" + name; }

// --- A stream object that records its calls --------------------------------------------

const CLSID kRecordingClsid = {0x5EC0D1A5, 0x0D00, 0x4D00, {0x9A, 0x11, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};

/// What recording objects answer and what they were given; shared by all of
/// them, guarded by `mutex`.
struct Recorder {
  // Calls are logged on whichever thread the door serves them, while the test thread scripts
  // answers and reads the log. Tests therefore take this lock when they set the fields below.
  std::mutex mutex;
  std::vector<std::string> calls;
  HRESULT hr = S_OK;
  ULONG u32 = 0;
  ULONGLONG u64 = 0;
  double f64 = 0;
  VARIANT_BOOL vb = VARIANT_FALSE;
  std::optional<std::u16string> text;
  // Atomic, because constructors and destructors change the two counters without taking the mutex.
  std::atomic<int> live{0};
  std::atomic<int> created{0};

  // Leaves `live` alone: an object that outlived its test still has its decrement to come, and
  // zeroing the count would hide it and then drive the counter below zero.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    created = 0;
    hr = S_OK;
    u32 = 0;
    u64 = 0;
    f64 = 0;
    vb = VARIANT_FALSE;
    text.reset();
  }
  // Returns a copy made under the lock, so the caller can compare it while further calls come in.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.empty() ? std::string() : calls.back();
  }
};

// Built on first use and shared by the whole process, so recording objects made by the factory and
// the tests see the same script and log.
Recorder& Rec() {
  static Recorder recorder;
  return recorder;
}

// Turns each call into one line of text, made of the method's name, its in values and a mask of
// its out pointers, and lets Answer log it and fill the outs. Ids are printed as unsigned decimals
// and strings through Show, so a value changed on its way shows up as a different line. The
// constructor and destructor keep the counts that tell how long the door holds an object.
class CRecordingSvr final : public CSingleInterface<IZentStreamSvr, IID_IZentStreamSvr> {
 public:
  CRecordingSvr() {
    ++Rec().live;
    ++Rec().created;
  }

  HRESULT StartStream(BSTR nat, BSTR cgi, BSTR action, BSTR stun, ULONG ports, BSTR movie, const uint8_t* props,
                      ULONG size, ULONG* id) override {
    // Null data and empty data must read differently: null gives the word, while a pointer with
    // size 0 gives an empty field between two spaces. The bytes are read just when the pointer is
    // there, so null with a size of 5 can be logged as it came.
    const std::string bytes = props ? Hex(std::string(reinterpret_cast<const char*>(props), size)) : "null";
    return Answer("StartStream " + Show(nat) + " " + Show(cgi) + " " + Show(action) + " " + Show(stun) + " " +
                      std::to_string(ports) + " " + Show(movie) + " " + bytes + " " + std::to_string(size),
                  id);
  }
  HRESULT StopStream(ULONG id) override { return Answer("StopStream " + std::to_string(id)); }
  HRESULT GetStreamURL(ULONG id, BSTR* url) override { return Answer("GetStreamURL " + std::to_string(id), url); }
  HRESULT GetStreamState(ULONG id, ULONG* state, BSTR* text, VARIANT_BOOL* more) override {
    return Answer("GetStreamState " + std::to_string(id), state, text, more);
  }
  HRESULT GetNetInfo(ULONG id, ULONG* a, ULONG* b, ULONG* c, ULONGLONG* d, ULONGLONG* e, double* f) override {
    return Answer("GetNetInfo " + std::to_string(id), a, b, c, d, e, f);
  }
  HRESULT GetVodDownInfo(ULONG id, ULONGLONG* downloaded, double* percent) override {
    return Answer("GetVodDownInfo " + std::to_string(id), downloaded, percent);
  }
  HRESULT GetVodFileBitrate(ULONG id, ULONG* bitrate) override {
    return Answer("GetVodFileBitrate " + std::to_string(id), bitrate);
  }
  HRESULT NotifyPlayState(ULONG id, ULONG state) override {
    return Answer("NotifyPlayState " + std::to_string(id) + " " + std::to_string(state));
  }
  HRESULT IsLiveStream(ULONG id, VARIANT_BOOL* live) override { return Answer("IsLiveStream " + std::to_string(id), live); }
  HRESULT CanWork(VARIANT_BOOL* works) override { return Answer("CanWork", works); }
  HRESULT SetProperty(ULONG id, BSTR name, BSTR value) override {
    return Answer("SetProperty " + std::to_string(id) + " " + Show(name) + " " + Show(value));
  }
  HRESULT StartVodService() override { return Answer("StartVodService"); }
  HRESULT StopVodService() override { return Answer("StopVodService"); }
  HRESULT GetChannelID(ULONG id, ULONGLONG* channel) override {
    return Answer("GetChannelID " + std::to_string(id), channel);
  }
  HRESULT CheckSetupVersion(BSTR url) override { return Answer("CheckSetupVersion " + Show(url)); }
  HRESULT DownloadCodecs(ULONG id, BSTR url) override {
    return Answer("DownloadCodecs " + std::to_string(id) + " " + Show(url));
  }
  HRESULT get_EnableCheckTimer(VARIANT_BOOL* value) override { return Answer("get_EnableCheckTimer", value); }
  HRESULT put_EnableCheckTimer(VARIANT_BOOL value) override {
    // VARIANT_TRUE is -1, so setting true is logged as "-1" and not as "1".
    return Answer("put_EnableCheckTimer " + std::to_string(value));
  }

 private:
  ~CRecordingSvr() { --Rec().live; }

  // The overload is picked by the type of the out pointer, so all outs of one type in a call get
  // the same value: the three ULONGs of GetNetInfo all receive u32.
  static void Give(Recorder& r, ULONG* out) { *out = r.u32; }
  static void Give(Recorder& r, ULONGLONG* out) { *out = r.u64; }
  static void Give(Recorder& r, double* out) { *out = r.f64; }
  static void Give(Recorder& r, VARIANT_BOOL* out) { *out = r.vb; }
  // Allocates a new string for each call, which passes to the caller to free; an unset `text`
  // gives a null BSTR, and an empty one a BSTR of length 0.
  static void Give(Recorder& r, BSTR* out) { *out = r.text ? SysAllocString(*r.text) : nullptr; }

  // Records the call with a mask of the out pointers it got ("1" given,
  // "0" null) and fills the given ones from the script.
  template <class... T>
  HRESULT Answer(std::string call, T*... outs) {
    // One lock covers logging, filling and the result, so a test that changes the script affects a
    // call as a whole or not at all.
    Recorder& r = Rec();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The fold keeps the order of the arguments: GetNetInfo with the first, third and fifth
    // pointer given ends in "outs=101010". Methods without out pointers get no suffix.
    if (sizeof...(outs)) call += " outs=" + ((outs ? std::string("1") : std::string("0")) + ... + std::string());
    r.calls.push_back(call);
    ((outs ? Give(r, outs) : void()), ...);
    // The out values have been filled whatever this code is, failures included;
    // ResultsPassThroughWithTheirOutValues depends on that.
    return r.hr;
  }

};

// --- Class factories ------------------------------------------------------------------------

class CFactory final : public CSingleInterface<IClassFactory, IID_IClassFactory> {
 public:
  explicit CFactory(IUnknown* (*make)()) : make_(make) {}
  // The maker hands over one reference, QueryInterface adds the caller's, and Release drops the
  // maker's. On success the caller is left as the owner; when the interface is refused, the same
  // Release destroys the object.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    IUnknown* object = make_();
    if (!object) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  // No lock count is kept: the server lives as long as the test process.
  HRESULT LockServer(bool) override { return S_OK; }

 private:
  ~CFactory() = default;
  IUnknown* (*const make_)();
};

// Asks for exactly one stop and a release for each engine instance, so a stream stopped twice
// fails as well as one never stopped. With no instances it is true, so callers that expect streams
// must check the count too.
bool AllStreamsStopped() {
  for (size_t i = 0; i < fake::Engine().InstanceCount(); ++i) {
    const fake::Record r = fake::Engine().GetRecord(i);
    if (r.stopCalls != 1 || !r.released) return false;
  }
  return true;
}

// The cast names the interface through which the object becomes an IUnknown. A null from Create
// stays null and turns into E_OUTOFMEMORY in the factory.
IUnknown* MakeRealSvr() {
  CZentStreamSvr::Options options;
  options.enginePath = fake::EnginePath();
  return static_cast<IZentStreamSvr*>(CZentStreamSvr::Create(options));
}

IUnknown* MakeRecordingSvr() { return new CRecordingSvr; }

// Gives the reference back instead of deleting, since the object decides on its own end by its
// count.
struct Releaser {
  void operator()(IUnknown* p) const {
    if (p) p->Release();
  }
};
using SvrPtr = std::unique_ptr<IZentStreamSvr, Releaser>;

// --- Raw connections ----------------------------------------------------------------------

int RawConnect(const std::string& path) {
  // Goes round the proxy, so a test can send whatever bytes it likes and see the server's raw
  // reply. Gives -1 when nobody accepts.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; as the address was zeroed, the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a connection the server has closed into a failed check instead of a SIGPIPE
// that would end the test program. The ASSERT leaves this helper alone, not the test that called
// it.
void SendBytes(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The frame that must open a connection: the class first, then the interface, both as GUIDs. Flags
// and member id are zero here.
std::vector<uint8_t> HelloFrame(const CLSID& clsid) {
  DoorWriter w;
  w.PutGuid(clsid);
  w.PutGuid(IID_IZentStreamSvr);
  return EncodeDoorFrame(kDoorHello, 0, 0, w.Bytes());
}

// The next frame's code, or nullopt once the server closed the connection.
std::optional<int32_t> ReadReplyCode(int fd) {
  // A stream socket may deliver the header in pieces, so it is gathered until whole. A wait of 10
  // s without data also gives nullopt, which then compares unequal to the code a test expects.
  uint8_t header[kDoorHeaderSize];
  size_t got = 0;
  while (got < sizeof header) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, header + got, sizeof header - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  uint32_t length, code;
  // The result code stands at offset 8 of the header and the payload length at offset 12; memcpy
  // reads them without needing alignment.
  std::memcpy(&code, header + 8, 4);
  std::memcpy(&length, header + 12, 4);
  // The payload is thrown away but has to be read, or the next call would take its first bytes for
  // a header.
  std::vector<uint8_t> payload(length);
  if (length && ::recv(fd, payload.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return std::nullopt;
  return static_cast<int32_t>(code);
}

// A header that announces the largest payload, but for its last byte (the
// length's top byte, which ExpectAnnouncementsCostLittle sends).
std::vector<uint8_t> AnnouncingHeaderStart(uint8_t kind) {
  std::vector<uint8_t> header = EncodeDoorFrame(kind, DISPATCH_METHOD, kDispStartStream, {});
  // Overwrites the length, which was encoded as 0 for the empty payload, at its place in the
  // header.
  std::memcpy(header.data() + 12, &kDoorMaxPayload, 4);
  // Holding back one byte keeps the peer waiting in its header read, so that all peers can be
  // brought to the same point before memory is measured.
  header.pop_back();
  return header;
}

// Bytes this end sent that the peer has not read yet.
int Unread(int fd) {
  // SIOCOUTQ counts what is sent but not yet consumed. When the query fails the -1 never equals 0,
  // so a wait for "all read" times out instead of passing by mistake.
  int bytes = -1;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

// The first two numbers of statm are the total and the resident size in pages; the second times
// the page size is the result.
size_t ResidentBytes() {
  size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The peers of this process on `ends` were sent an AnnouncingHeaderStart.
// Once they have read it, their threads are up and waiting, and the resident
// size is taken. Then every header is completed and followed by one byte of
// payload, which a peer reads only into a buffer it has made: once that byte
// is read everywhere, all the announced payload would be allocated if lengths
// were trusted, and what this process holds must stay far below it.
void ExpectAnnouncementsCostLittle(const std::vector<int>& ends) {
  auto allRead = [&] { return std::all_of(ends.begin(), ends.end(), [](int fd) { return Unread(fd) == 0; }); };
  ASSERT_TRUE(WaitFor(allRead));
  const size_t before = ResidentBytes();
  // First the length byte that was held back, which completes the header, then one byte of
  // payload.
  const uint8_t rest[] = {static_cast<uint8_t>(kDoorMaxPayload >> 24), 0};
  for (const int fd : ends) ASSERT_EQ(::send(fd, rest, sizeof rest, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(WaitFor(allRead));
  const size_t now = ResidentBytes();
  const size_t announced = ends.size() * size_t{kDoorMaxPayload};
  // The sizes are unsigned, so the smaller of the two is subtracted: if memory shrank from 120 to
  // 100 MiB the growth counts as 0 rather than wrapping to a huge number. The limit is 64 MiB for
  // all peers together.
  EXPECT_LT(now - std::min(now, before), size_t{64} << 20) << "of " << announced << " bytes announced";
}

// Accepts an orderly end as well as a reset, which a Unix socket reports when the server closes
// with unread bytes left. A byte that arrives is a reply, not a close, and gives false, as does
// silence for 10 s.
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// --- The fixture ----------------------------------------------------------------------------

class DoorTest : public ::testing::Test {
 protected:
  // The folder must be in the environment before any test asks for a socket path or spawns a
  // child, and the door and the marshaller must be in place before SetUp registers a class, since
  // registering is what opens the socket the tests connect to.
  static void SetUpTestSuite() {
    char folder[] = "/tmp/zentdoor-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    runtime_ = new std::string(folder);
    ::setenv("XDG_RUNTIME_DIR", folder, 1);
    InstallDoor();
    RegisterZentStreamMarshal();
  }
  static void TearDownTestSuite() {
    // The overload with an error code does not throw; a folder that cannot be removed does not
    // fail the suite.
    std::error_code ignored;
    std::filesystem::remove_all(*runtime_, ignored);
    delete runtime_;
  }

  // Clears the engine's records and the recorder before the classes are registered, so counts and
  // instance indexes start at zero in each test.
  void SetUp() override {
    fake::Engine().Reset();
    Rec().Reset();
    ASSERT_EQ(Register(CLSID_ZentStreamSvr, &MakeRealSvr, &realCookie_), S_OK);
    ASSERT_EQ(Register(kRecordingClsid, &MakeRecordingSvr, &recordingCookie_), S_OK);
  }
  // The door closes before the classes are revoked, so no connection is served while its class
  // goes. `live` is read without waiting, so ShutdownDoor must have released every object when it
  // returns. Some tests have shut the door already; the second call here has to do no harm.
  void TearDown() override {
    ShutdownDoor();
    CoRevokeClassObject(realCookie_);
    CoRevokeClassObject(recordingCookie_);
    EXPECT_EQ(Rec().live.load(), 0);
  }

  // The registration holds a reference of its own, so the local one is dropped either way; if
  // registering failed, that destroys the factory.
  static HRESULT Register(const CLSID& clsid, IUnknown* (*make)(), DWORD* cookie) {
    auto* factory = new CFactory(make);
    const HRESULT hr = CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, cookie);
    factory->Release();
    return hr;
  }

  // Connects through the socket although client and server share a process, so calls are really
  // marshalled. It returns a value and so cannot ASSERT: on failure it gives null, and callers
  // check that before use.
  static SvrPtr Connect(const CLSID& clsid = kRecordingClsid) {
    IZentStreamSvr* svr = nullptr;
    EXPECT_EQ(ConnectDoorAt(DoorSocketPath(clsid), clsid, IID_IZentStreamSvr, reinterpret_cast<void**>(&svr)), S_OK);
    return SvrPtr(svr);
  }

  // Spawns the client program with the socket path as its argument; it connects when it is told
  // "connect". The prefix puts another program in front, as setpriv for a player of another user.
  static std::unique_ptr<Child> Player(std::vector<std::string> prefix = {}) {
    prefix.push_back(Beside("door_test_client"));
    prefix.push_back(DoorSocketPath(CLSID_ZentStreamSvr));
    auto child = std::make_unique<Child>(prefix);
    EXPECT_TRUE(child->Started());
    return child;
  }

  static std::string* runtime_;
  DWORD realCookie_ = 0;
  DWORD recordingCookie_ = 0;
};

std::string* DoorTest::runtime_ = nullptr;

// --- Marshalling, against the recording object ------------------------------------------

TEST_F(DoorTest, InValuesArriveAsSent) {
  SvrPtr svr = Connect();
  ASSERT_TRUE(svr);
  // Each entry is a case a conversion could damage: null against empty, a pair of surrogates
  // (d834.dd1e), a NUL in the middle, and a lone surrogate, which has no valid UTF-8 form and so
  // would not survive a strict detour through it.
  const std::optional<std::u16string> texts[] = {
      std::nullopt, u"", u"plain", u"Gr\u00fc\u00dfe", u"\U0001D11E", std::u16string(u"a\0b", 3), u"\xD800"};
  for (const auto& text : texts) {
    SCOPED_TRACE(Show(text));
    CComBSTR name, other;
    if (text) name.Reset(SysAllocString(*text));
    other.Reset(SysAllocString(u"v"));
    ASSERT_EQ(svr->SetProperty(0xFFFFFFFF, name.get(), other.get()), S_OK);
    EXPECT_EQ(Rec().Last(), "SetProperty 4294967295 " + Show(text) + " 0076");
    // The same text now travels as the second string, so both positions are tried with each value.
    ASSERT_EQ(svr->SetProperty(1, other.get(), name.get()), S_OK);
    EXPECT_EQ(Rec().Last(), "SetProperty 1 0076 " + Show(text));
  }

  // Holds a zero and bytes on both sides of 0x80, so cutting at NUL or changing a sign would show
  // in the hex.
  static const uint8_t kBytes[] = {0x02, 0x00, 0xFF, 0x7F};
  CComBSTR nat(u"n"), movie(u"http://m/\u00e9");
  // Each row is one call and the exact line it must leave. Large values show that nothing turns
  // signed: ports 0xFFFF0000 must be logged as 4294901760.
  struct Case {
    const char* name;
    std::function<HRESULT(IZentStreamSvr*)> call;
    std::string recorded;
  } cases[] = {
      {"start, no properties",
       [&](IZentStreamSvr* s) {
         ULONG id;
         return s->StartStream(nat.get(), nullptr, nullptr, nullptr, 0xFFFF0000, movie.get(), nullptr, 0, &id);
       },
       "StartStream 006e null null null 4294901760 0068.0074.0074.0070.003a.002f.002f.006d.002f.00e9 null 0 outs=1"},
      {"start, null data with a size",
       [&](IZentStreamSvr* s) { return s->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 5, nullptr); },
       "StartStream null null null null 0 null null 5 outs=0"},
      {"start, empty data",
       [&](IZentStreamSvr* s) { return s->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kBytes, 0, nullptr); },
       "StartStream null null null null 0 null  0 outs=0"},
      {"start, bytes",
       [&](IZentStreamSvr* s) { return s->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kBytes, 4, nullptr); },
       "StartStream null null null null 0 null 0200ff7f 4 outs=0"},
      {"stop", [](IZentStreamSvr* s) { return s->StopStream(0); }, "StopStream 0"},
      {"play state", [](IZentStreamSvr* s) { return s->NotifyPlayState(0x80000000, 0xFFFFFFFF); },
       "NotifyPlayState 2147483648 4294967295"},
      {"codecs", [&](IZentStreamSvr* s) { return s->DownloadCodecs(7, movie.get()); },
       "DownloadCodecs 7 0068.0074.0074.0070.003a.002f.002f.006d.002f.00e9"},
      {"setup version", [](IZentStreamSvr* s) { return s->CheckSetupVersion(nullptr); }, "CheckSetupVersion null"},
      {"vod start", [](IZentStreamSvr* s) { return s->StartVodService(); }, "StartVodService"},
      {"vod stop", [](IZentStreamSvr* s) { return s->StopVodService(); }, "StopVodService"},
      {"put false", [](IZentStreamSvr* s) { return s->put_EnableCheckTimer(VARIANT_FALSE); }, "put_EnableCheckTimer 0"},
      {"put true", [](IZentStreamSvr* s) { return s->put_EnableCheckTimer(VARIANT_TRUE); }, "put_EnableCheckTimer -1"},
      {"get", [](IZentStreamSvr* s) {
         VARIANT_BOOL v;
         return s->get_EnableCheckTimer(&v);
       },
       "get_EnableCheckTimer outs=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(svr.get()), S_OK);
    EXPECT_EQ(Rec().Last(), c.recorded);
  }
}

TEST_F(DoorTest, OutValuesComeBackExactly) {
  SvrPtr svr = Connect();
  ASSERT_TRUE(svr);
  // Negative zero, the smallest denormal, infinity and NaN are values that a detour through text
  // or a careless comparison tends to lose.
  const double doubles[] = {-0.0, 5e-324, 1e308, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  const std::optional<std::u16string> texts[] = {std::nullopt, u"", std::u16string(u"\u00e9\U0001D11E\0x", 5)};
  // Compares the bits: with == a NaN would differ from itself, and -0.0 would equal 0.0.
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const double f : doubles) {
    for (const auto& text : texts) {
      SCOPED_TRACE(std::to_string(f) + " " + Show(text));
      {
        std::lock_guard<std::mutex> lock(Rec().mutex);
        // Both integers have their top bit set and differ from a round value in the lowest bits,
        // so a cut to fewer bits, a signed conversion or a trip through a double would be noticed.
        Rec().u32 = 0xFFFFFFFE;
        Rec().u64 = 0x8000000000000001ull;
        Rec().f64 = f;
        Rec().vb = VARIANT_TRUE;
        Rec().text = text;
      }
      // The outs start at 1, which no script value equals for the integers, so one that was never
      // written is seen.
      ULONG a = 1, b = 1, c = 1;
      ULONGLONG d = 1, e = 1;
      double g = 1;
      ASSERT_EQ(svr->GetNetInfo(3, &a, &b, &c, &d, &e, &g), S_OK);
      EXPECT_EQ(Rec().Last(), "GetNetInfo 3 outs=111111");
      EXPECT_EQ(std::vector<ULONG>({a, b, c}), std::vector<ULONG>(3, 0xFFFFFFFE));
      EXPECT_EQ(std::vector<ULONGLONG>({d, e}), std::vector<ULONGLONG>(2, 0x8000000000000001ull));
      EXPECT_TRUE(same(g, f));

      ULONGLONG downloaded = 1;
      double percent = 1;
      ASSERT_EQ(svr->GetVodDownInfo(3, &downloaded, &percent), S_OK);
      EXPECT_EQ(downloaded, 0x8000000000000001ull);
      EXPECT_TRUE(same(percent, f));

      ULONG state = 1;
      BSTR description = nullptr;
      VARIANT_BOOL more = VARIANT_FALSE;
      ASSERT_EQ(svr->GetStreamState(3, &state, &description, &more), S_OK);
      EXPECT_EQ(state, 0xFFFFFFFEu);
      EXPECT_EQ(Show(description), Show(text));
      EXPECT_EQ(more, VARIANT_TRUE);
      // The string came back as a new allocation that belongs to the caller.
      SysFreeString(description);

      BSTR url = nullptr;
      ASSERT_EQ(svr->GetStreamURL(3, &url), S_OK);
      EXPECT_EQ(Show(url), Show(text));
      SysFreeString(url);

      VARIANT_BOOL live = 0, works = 0, timer = 0;
      ULONGLONG channel = 0;
      ULONG bitrate = 0;
      EXPECT_EQ(svr->IsLiveStream(3, &live), S_OK);
      EXPECT_EQ(svr->CanWork(&works), S_OK);
      EXPECT_EQ(svr->get_EnableCheckTimer(&timer), S_OK);
      EXPECT_EQ(svr->GetChannelID(3, &channel), S_OK);
      EXPECT_EQ(svr->GetVodFileBitrate(3, &bitrate), S_OK);
      EXPECT_EQ(std::vector<VARIANT_BOOL>({live, works, timer}), std::vector<VARIANT_BOOL>(3, VARIANT_TRUE));
      EXPECT_EQ(channel, 0x8000000000000001ull);
      EXPECT_EQ(bitrate, 0xFFFFFFFEu);
    }
  }
}

// The request has to tell the server which out pointers are null, so that the object sees the same
// pattern and no value comes back for a pointer the caller never gave.
TEST_F(DoorTest, NullOutPointersStayNullOnBothSides) {
  SvrPtr svr = Connect();
  ASSERT_TRUE(svr);
  {
    std::lock_guard<std::mutex> lock(Rec().mutex);
    Rec().u32 = 9;
    Rec().u64 = 9;
    Rec().text = u"t";
  }
  ULONG a = 1, c = 1;
  ULONGLONG e = 1;
  EXPECT_EQ(svr->GetNetInfo(1, &a, nullptr, &c, nullptr, &e, nullptr), S_OK);
  EXPECT_EQ(Rec().Last(), "GetNetInfo 1 outs=101010");
  EXPECT_EQ(std::vector<ULONGLONG>({a, c, e}), std::vector<ULONGLONG>({9, 9, 9}));

  BSTR text = nullptr;
  EXPECT_EQ(svr->GetStreamState(1, nullptr, &text, nullptr), S_OK);
  EXPECT_EQ(Rec().Last(), "GetStreamState 1 outs=010");
  EXPECT_EQ(Show(text), "0074");
  SysFreeString(text);

  EXPECT_EQ(svr->GetStreamURL(1, nullptr), S_OK);
  EXPECT_EQ(Rec().Last(), "GetStreamURL 1 outs=0");
}

// Success codes other than S_OK, failures and an unusual positive code must arrive unchanged, and
// the out value with them even when the call failed. StopStream covers a method with no outs.
TEST_F(DoorTest, ResultsPassThroughWithTheirOutValues) {
  SvrPtr svr = Connect();
  ASSERT_TRUE(svr);
  for (const HRESULT hr : {S_FALSE, E_POINTER, CONNECT_E_NOCONNECTION, static_cast<HRESULT>(0x7FFFFFFF)}) {
    SCOPED_TRACE(hr);
    {
      std::lock_guard<std::mutex> lock(Rec().mutex);
      Rec().hr = hr;
      Rec().u64 = 42;
    }
    ULONGLONG channel = 0;
    EXPECT_EQ(svr->GetChannelID(1, &channel), hr);
    EXPECT_EQ(channel, 42u);
    EXPECT_EQ(svr->StopStream(1), hr);
  }
}

TEST_F(DoorTest, ProxyOffersOnlyItsInterface) {
  SvrPtr svr = Connect();
  ASSERT_TRUE(svr);
  // Starts as a non-null value, so the check below proves that a refused query sets the pointer to
  // null.
  void* p = &p;
  EXPECT_EQ(svr->QueryInterface(IID_IConnectionPointContainer, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(svr->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
  ASSERT_EQ(svr->QueryInterface(IID_IUnknown, &p), S_OK);
  // The proxy has one identity: asking for IUnknown gives back the same pointer, with a reference
  // that is released next.
  EXPECT_EQ(p, static_cast<void*>(svr.get()));
  static_cast<IUnknown*>(p)->Release();

  IZentStreamSvr* other = nullptr;
  EXPECT_EQ(ConnectDoorAt(DoorSocketPath(kRecordingClsid), kRecordingClsid, IID_IConnectionPointContainer,
                          reinterpret_cast<void**>(&other)),
            E_NOINTERFACE);
  EXPECT_EQ(ConnectDoorAt(DoorSocketPath(kRecordingClsid), CLSID_ZentStreamSvr, IID_IZentStreamSvr,
                          reinterpret_cast<void**>(&other)),
            REGDB_E_CLASSNOTREG);  // the socket of another class
  EXPECT_EQ(other, nullptr);
}

// Connect returns after the server has answered the hello, so the counts can be read at once.
// Closing is noticed by the server later, hence the waits. The second object must still answer
// after the first is gone.
TEST_F(DoorTest, EachConnectionHasAnObjectUntilItCloses) {
  SvrPtr first = Connect(), second = Connect();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Rec().created.load(), 2);
  EXPECT_EQ(Rec().live.load(), 2);
  first.reset();
  EXPECT_TRUE(WaitFor([] { return Rec().live == 1; }));
  VARIANT_BOOL works = 0;
  EXPECT_EQ(second->CanWork(&works), S_OK);
  second.reset();
  EXPECT_TRUE(WaitFor([] { return Rec().live == 0; }));
}

// Each row breaks one rule of the protocol. The server must close that connection, hand nothing to
// an object, release the object made by the hello, and go on serving the bystander.
TEST_F(DoorTest, MalformedFramesCloseOnlyThatConnection) {
  SvrPtr bystander = Connect();
  ASSERT_TRUE(bystander);
  // Starts from a well-formed header and overwrites the magic at offset 0, the version at 4 and
  // the length at 12, so each row is wrong in just the field it names.
  auto header = [](uint32_t magic, uint8_t version, uint8_t kind, uint32_t length) {
    std::vector<uint8_t> h = EncodeDoorFrame(kind, DISPATCH_METHOD, kDispCanWork, {});
    std::memcpy(h.data(), &magic, 4);
    h[4] = version;
    std::memcpy(h.data() + 12, &length, 4);
    return h;
  };
  auto call = [](int32_t dispId, const DoorWriter& w, uint16_t flags = DISPATCH_METHOD) {
    return EncodeDoorFrame(kDoorCall, flags, dispId, w.Bytes());
  };
  // Payloads for CanWork, which takes a 32-bit mask of its out pointers: a value of another type,
  // a valid mask with a value too many, and the correct one.
  DoorWriter wrongTag, trailing, shortString, canWork;
  wrongTag.PutU64(1);
  trailing.PutU32(1);
  trailing.PutU32(0);
  shortString.PutU32(1);
  shortString.PutU32(1000);  // stands where a string's tag should be
  canWork.PutU32(1);
  std::vector<uint8_t> cutString = call(kDispCheckSetupVersion, DoorWriter());
  {
    DoorWriter w;
    w.PutBstr(nullptr);
    // The encoding of a null string is taken as a base, and the unit count behind its one-byte tag
    // is raised to 100 with no units following.
    std::vector<uint8_t> bytes = w.Bytes();
    const uint32_t units = 100;  // announced; none follow
    std::memcpy(bytes.data() + 1, &units, 4);
    cutString = EncodeDoorFrame(kDoorCall, DISPATCH_METHOD, kDispCheckSetupVersion, bytes);
  }
  // The header still announces the full payload, but its last two bytes are missing. The server
  // can find that out when the client stops sending.
  std::vector<uint8_t> cutPayload = call(kDispCanWork, canWork);
  cutPayload.resize(cutPayload.size() - 2);

  struct Case {
    const char* name;
    bool hello;
    std::vector<uint8_t> bytes;
    bool cutShort;  // the client stops sending midway
  } cases[] = {
      {"foreign magic", false, header(0x50545448, kDoorVersion, kDoorHello, 0), false},
      {"other version", false, header(kDoorMagic, 2, kDoorHello, 0), false},
      {"unknown kind", true, header(kDoorMagic, kDoorVersion, 9, 0), false},
      {"oversized length", true, header(kDoorMagic, kDoorVersion, kDoorCall, kDoorMaxPayload + 1), false},
      {"cut header", true, std::vector<uint8_t>(7, 0x5A), true},
      {"cut payload", true, cutPayload, true},
      {"call before hello", false, call(kDispCanWork, canWork), false},
      {"second hello", true, HelloFrame(kRecordingClsid), false},
      {"wrong value tag", true, call(kDispCanWork, wrongTag), false},
      {"trailing values", true, call(kDispCanWork, trailing), false},
      {"string cut short", true, cutString, false},
      {"number for a string", true, call(kDispCheckSetupVersion, shortString), false},
      {"reply from the client", true, EncodeDoorFrame(kDoorReply, 0, 0, {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = RawConnect(DoorSocketPath(kRecordingClsid));
    ASSERT_GE(fd, 0);
    if (c.hello) {
      SendBytes(fd, HelloFrame(kRecordingClsid));
      ASSERT_EQ(ReadReplyCode(fd), S_OK);
      // Two objects: the bystander's and the one this hello has just made.
      EXPECT_EQ(Rec().live.load(), 2);
    }
    // The bystander logs a CanWork in each round, so the count is compared before and after the
    // bad bytes rather than with zero.
    const size_t callsBefore = Rec().Calls().size();
    SendBytes(fd, c.bytes);
    // Ends just the sending side: the server sees the end in the middle of a frame, while this end
    // can still observe the close.
    if (c.cutShort) ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ClosedByServer(fd));
    ::close(fd);
    EXPECT_TRUE(WaitFor([] { return Rec().live == 1; }));
    EXPECT_EQ(Rec().Calls().size(), callsBefore);  // nothing reached the object
    VARIANT_BOOL works = 0;
    EXPECT_EQ(bystander->CanWork(&works), S_OK);
  }
}

// A member is chosen by id and flags together, so CanWork asked for as a property is as unknown as
// id 18. The payload would not decode for CanWork, which shows that the member is looked up before
// its arguments are read. It must still be consumed, or the valid call at the end would be read
// out of step.
TEST_F(DoorTest, UnknownMethodsAreAnsweredAndTheConnectionStays) {
  const int fd = RawConnect(DoorSocketPath(kRecordingClsid));
  ASSERT_GE(fd, 0);
  SendBytes(fd, HelloFrame(kRecordingClsid));
  ASSERT_EQ(ReadReplyCode(fd), S_OK);
  DoorWriter junk, canWork;
  junk.PutU64(5);
  canWork.PutU32(1);
  const std::pair<int32_t, uint16_t> unknown[] = {
      {18, DISPATCH_METHOD}, {0, DISPATCH_METHOD}, {kDispCanWork, DISPATCH_PROPERTYGET},
      {kDispEnableCheckTimer, DISPATCH_METHOD}};
  for (const auto& [dispId, flags] : unknown) {
    SCOPED_TRACE(dispId);
    SendBytes(fd, EncodeDoorFrame(kDoorCall, flags, dispId, junk.Bytes()));
    EXPECT_EQ(ReadReplyCode(fd), DISP_E_MEMBERNOTFOUND);
  }
  SendBytes(fd, EncodeDoorFrame(kDoorCall, DISPATCH_METHOD, kDispCanWork, canWork.Bytes()));
  EXPECT_EQ(ReadReplyCode(fd), S_OK);
  EXPECT_EQ(Rec().Calls(), std::vector<std::string>({"CanWork outs=1"}));
  ::close(fd);
}

// The data alone is one byte over the largest payload. The proxy must refuse before sending
// anything: part of a frame on the wire would spoil the next call, which here has to succeed and
// be the sole one logged.
TEST_F(DoorTest, OversizedRequestFailsAndTheConnectionStays) {
  SvrPtr svr = Connect();
  ASSERT_TRUE(svr);
  std::vector<uint8_t> big(kDoorMaxPayload + 1);
  EXPECT_EQ(svr->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, big.data(),
                             static_cast<ULONG>(big.size()), nullptr),
            RPC_E_CLIENT_CANTMARSHAL_DATA);
  VARIANT_BOOL works = 0;
  EXPECT_EQ(svr->CanWork(&works), S_OK);
  EXPECT_EQ(Rec().Calls(), std::vector<std::string>({"CanWork outs=1"}));
}

TEST_F(DoorTest, PeersAnnouncingPayloadsTheyNeverSendCostLittle) {
  constexpr int kPeers = 100;
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i) {
    const int fd = RawConnect(DoorSocketPath(kRecordingClsid));
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
    const bool afterHello = i % 2;  // half hold up the hello, half a call
    if (afterHello) {
      SendBytes(fd, HelloFrame(kRecordingClsid));
      ASSERT_EQ(ReadReplyCode(fd), S_OK);
    }
    SendBytes(fd, AnnouncingHeaderStart(afterHello ? kDoorCall : kDoorHello));
  }
  ExpectAnnouncementsCostLittle(peers);

  // Beside them, an honest call of a few MiB each way goes through.
  SvrPtr svr = Connect();
  ASSERT_TRUE(svr);
  std::string props(2u << 20, '\0');
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and lost or
  // shifted bytes change the hex.
  for (size_t i = 0; i < props.size(); ++i) props[i] = static_cast<char>(i * 7);
  const auto* data = reinterpret_cast<const uint8_t*>(props.data());
  EXPECT_EQ(svr->StartStream(nullptr, nullptr, nullptr, nullptr, 0, nullptr, data, static_cast<ULONG>(props.size()),
                             nullptr),
            S_OK);
  EXPECT_EQ(Rec().Last(), "StartStream null null null null 0 null " + Hex(props) + " 2097152 outs=0");
  // 3 Mi units are 6 MiB on the wire, larger than the request above, so the reply direction is
  // tried with a payload of its own size.
  const std::u16string text(3u << 20, u'\u00e9');
  {
    std::lock_guard<std::mutex> lock(Rec().mutex);
    Rec().text = text;
  }
  BSTR url = nullptr;
  ASSERT_EQ(svr->GetStreamURL(1, &url), S_OK);
  // Compared as a truth value, so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(url && std::u16string(url, SysStringLen(url)) == text);
  SysFreeString(url);
  // The idle peers stay connected until here, so the honest call above was served while they all
  // waited.
  for (const int fd : peers) ::close(fd);
}

// The roles are turned round: the test plays 100 servers, and a client channel on a thread of its
// own waits for each reply.
TEST_F(DoorTest, ServersAnnouncingRepliesTheyNeverSendCostLittle) {
  constexpr int kServers = 100;
  std::vector<int> servers;
  std::vector<std::thread> callers;
  std::atomic<int> disconnected{0};
  for (int i = 0; i < kServers; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    servers.push_back(pair[1]);
    SendBytes(pair[1], AnnouncingHeaderStart(kDoorReply));
    // The descriptor is copied into the thread, because `pair` is gone with this turn of the loop.
    callers.emplace_back([fd = pair[0], &disconnected] {
      DoorChannel channel(fd);
      std::vector<uint8_t> reply;
      if (channel.Call(kDispCanWork, DISPATCH_METHOD, DoorWriter(), &reply) == RPC_E_DISCONNECTED) ++disconnected;
    });
  }
  ExpectAnnouncementsCostLittle(servers);
  // Must come before the joins: the callers are blocked waiting for payload that never arrives,
  // and closing the server ends is what makes them return.
  for (const int fd : servers) ::close(fd);
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(disconnected.load(), kServers);
}

TEST_F(DoorTest, CallsAfterTheServerWentAwayFail) {
  SvrPtr svr = Connect();
  ASSERT_TRUE(svr);
  const std::string path = DoorSocketPath(kRecordingClsid);
  ShutdownDoor();
  struct stat st {};
  EXPECT_NE(::lstat(path.c_str(), &st), 0);  // the socket file went with the server
  // A second call on the broken connection must fail in the same way as the one that may have
  // discovered it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The 7 stands for the caller's old value, which a failed call must leave untouched.
    VARIANT_BOOL works = 7;
    EXPECT_EQ(svr->CanWork(&works), RPC_E_DISCONNECTED);
    EXPECT_EQ(works, 7);
  }
  IZentStreamSvr* again = nullptr;
  EXPECT_EQ(ConnectDoor(kRecordingClsid, IID_IZentStreamSvr, reinterpret_cast<void**>(&again)), REGDB_E_CLASSNOTREG);
}

// --- The socket file ------------------------------------------------------------------------

TEST_F(DoorTest, SocketFileIsOursAndPrivate) {
  // lstat does not follow links, so a link to a socket would not pass the checks below.
  struct stat st {};
  ASSERT_EQ(::lstat(DoorSocketPath(CLSID_ZentStreamSvr).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type and keeps all permission bits, the set-id and sticky ones
  // included.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(DoorSocketPath(CLSID_ZentStreamSvr), *runtime_ + "/{207F4548-831A-45C5-928E-FC50ED664130}.sock");
}

TEST_F(DoorTest, PublishTakesOverOnlyAStaleSocketOfOurs) {
  ShutdownDoor();
  const std::string path = DoorSocketPath(kRecordingClsid);
  // Binding creates the socket file, and closing the descriptor does not remove it. So a bound and
  // closed socket leaves a stale file, while a listening one kept open acts as a live server.
  auto bound = [&](bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
  };
  struct Case {
    const char* name;
    std::function<int()> plant;  // a descriptor to close afterwards, or -1
    HRESULT expected;
  } cases[] = {
      {"nothing there", [] { return -1; }, S_OK},
      {"stale socket", [&] {
         ::close(bound(false));
         return -1;
       },
       S_OK},
      {"live server", [&] { return bound(true); }, CO_E_OBJISREG},
      {"regular file", [&] {
         std::ofstream(path) << "x";
         return -1;
       },
       E_ACCESSDENIED},
      {"link to a stale socket", [&] {
         // The link points at a socket that would count as stale if it were followed; the refusal
         // shows that the link itself is judged.
         const std::string target = path + ".target";
         const std::string saved = path;
         ::unlink(target.c_str());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, target.c_str(), sizeof addr.sun_path - 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
         EXPECT_EQ(::symlink(target.c_str(), saved.c_str()), 0);
         return -1;
       },
       E_ACCESSDENIED},
  };
  // Handed to PublishDoor directly, without registering the class, so the result seen is that of
  // publishing alone.
  auto* factory = new CFactory(&MakeRecordingSvr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int planted = c.plant();
    EXPECT_EQ(PublishDoor(kRecordingClsid, factory), c.expected);
    if (SUCCEEDED(c.expected)) {
      EXPECT_EQ(PublishDoor(kRecordingClsid, factory), CO_E_OBJISREG);  // once per process
      SvrPtr svr = Connect();
      EXPECT_TRUE(svr);
    } else {
      struct stat st {};
      EXPECT_EQ(::lstat(path.c_str(), &st), 0);  // what was there stays
    }
    // Each case clears the path for the next one. The planted descriptor is closed just now, since
    // the live server had to exist while publishing was tried.
    ShutdownDoor();
    if (planted >= 0) ::close(planted);
    ::unlink(path.c_str());
    ::unlink((path + ".target").c_str());
  }
  factory->Release();
}

// --- Players in processes of their own, against the real object --------------------------

TEST_F(DoorTest, TwoPlayersGetStreamsOfTheirOwn) {
  auto first = Player(), second = Player();
  ASSERT_EQ(first->Ask("connect"), "00000000");
  ASSERT_EQ(second->Ask("connect"), "00000000");
  EXPECT_EQ(first->Ask("start"), "00000000 1");
  EXPECT_EQ(second->Ask("start"), "00000000 1");
  // Both players were told stream 1, yet the engine made two instances: the numbers belong to each
  // connection's object and do not clash.
  ASSERT_EQ(fake::Engine().InstanceCount(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const fake::Record r = fake::Engine().GetRecord(i);
    EXPECT_EQ(r.streamId, 1u);
    EXPECT_EQ(r.portLow, 5000);
    EXPECT_EQ(r.portHigh, 6000);
    // The UTF-16 text of the player has become UTF-8 on its way to the engine: the a-umlaut is the
    // two bytes c3 a4.
    EXPECT_EQ(r.nat, "n\xc3\xa4t");
    EXPECT_EQ(r.cgi, "c");
    EXPECT_EQ(r.action, "");
    EXPECT_EQ(r.stun, "");
    EXPECT_EQ(r.movieUrl, "http://m/\xc3\xa9t\xc3\xa9");
    ASSERT_EQ(r.properties.size(), 1u);
    EXPECT_EQ(r.properties[0], (zentcore::PropertyMap{{"channeid", "42"}}));
  }
  EXPECT_EQ(first->Ask("start"), "00000000 2");  // numbered per object
}

// The script uses values beyond the narrower types: 3000000000 does not fit a signed 32-bit
// integer, and (1 << 33) + 1 = 8589934593 and (1 << 40) + 3 = 1099511627779 do not fit 32 bits.
// The URL goes from UTF-8 to UTF-16, so c3 a9 comes back as the single unit 00e9.
TEST_F(DoorTest, ValuesCrossTheProcessBoundary) {
  fake::Script script;
  script.peers = 3000000000u;
  script.downSpeed = 50000;
  script.upSpeed = 7;
  script.totalDown = (1ull << 33) + 1;
  script.totalUp = UINT64_MAX;
  script.live = 1;
  script.channelId = (1ull << 40) + 3;
  script.streamUrl = "http://h/\xc3\xa9";
  fake::Engine().SetScript(script);
  auto player = Player();
  ASSERT_EQ(player->Ask("connect"), "00000000");
  ASSERT_EQ(player->Ask("start"), "00000000 1");
  EXPECT_EQ(player->Ask("net 1"), "00000000 3000000000 50000 7 8589934593 18446744073709551615 1");
  EXPECT_EQ(player->Ask("url 1"), "00000000 0068.0074.0074.0070.003a.002f.002f.0068.002f.00e9");
  EXPECT_EQ(player->Ask("live 1"), "00000000 -1");
  EXPECT_EQ(player->Ask("channel 1"), "00000000 1099511627779");
  EXPECT_EQ(player->Ask("canwork"), "00000000 -1");
  // An unknown stream leaves the object's out values alone: they are
  // zero, as every out value starts on the server.
  EXPECT_EQ(player->Ask("live 9"), "00000000 0");
  EXPECT_EQ(player->Ask("url 9"), "00000000 null");

  // The engine now stands for a file rather than a live source, and a new stream is started under
  // that script. The percentage is printed with 17 digits, enough to name the exact double nearest
  // to 0.1.
  script.live = 0;
  script.vodDownloaded = 12345678901ull;
  script.vodPercent = 0.1;
  fake::Engine().SetScript(script);
  ASSERT_EQ(player->Ask("start"), "00000000 2");
  EXPECT_EQ(player->Ask("vod 2"), "00000000 12345678901 0.10000000000000001");
}

// A killed player has no chance to release anything, so the server has to learn of it from the
// closed socket, and must stop the streams just as after a proper release.
TEST_F(DoorTest, EndingAPlayerStopsItsStreamsAndTheServerGoesOn) {
  const char* endings[] = {"release", "end of input", "killed"};
  // The copy is a std::string, so the comparisons below are between texts and not between
  // pointers.
  for (const std::string ending : endings) {
    SCOPED_TRACE(ending);
    fake::Engine().Reset();
    {
      auto player = Player();
      ASSERT_EQ(player->Ask("connect"), "00000000");
      ASSERT_EQ(player->Ask("start"), "00000000 1");
      ASSERT_EQ(player->Ask("start"), "00000000 2");
      if (ending == "release") {
        EXPECT_EQ(player->Ask("release"), "released");
      } else if (ending == "end of input") {
        player->CloseInput();
        EXPECT_EQ(player->Wait(), 0);
      } else {
        ::kill(player->Pid(), SIGKILL);
        EXPECT_EQ(player->Wait(), 128 + SIGKILL);
      }
      // The count is part of the condition, because AllStreamsStopped alone is also true when the
      // engine has no instances.
      EXPECT_TRUE(WaitFor([] { return fake::Engine().InstanceCount() == 2 && AllStreamsStopped(); }));
    }
    auto next = Player();
    ASSERT_EQ(next->Ask("connect"), "00000000");
    EXPECT_EQ(next->Ask("start"), "00000000 1");
    next.reset();
    // The engine's records must not go while its instances still report.
    ASSERT_TRUE(WaitFor(AllStreamsStopped));
  }
}

// The first case is stopped by the file's mode. The second opens the file to all, so the refusal
// must come from the server's own look at the peer. Both must reach the player as 80070005,
// E_ACCESSDENIED; its next call then gives 80004003, E_POINTER.
TEST_F(DoorTest, PlayerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a player as another user";
  const std::string path = DoorSocketPath(CLSID_ZentStreamSvr);
  ASSERT_EQ(::chmod(runtime_->c_str(), 0711), 0);  // others may pass, not list or write
  struct Case {
    const char* name;
    mode_t socketMode;  // the server's peer check must hold even when the file lets anyone in
  } cases[] = {{"socket as made", 0600}, {"socket opened to all", 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(path.c_str(), c.socketMode), 0);
    auto stranger = Player({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(stranger->Ask("connect"), "80070005");
    EXPECT_EQ(stranger->Ask("canwork"), "80004003");  // it holds no proxy
  }
  // Puts the modes back before the owner is tried, so its success is shown under normal
  // conditions.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(runtime_->c_str(), 0700), 0);
  EXPECT_EQ(fake::Engine().InstanceCount(), 0u);
  auto owner = Player();
  EXPECT_EQ(owner->Ask("connect"), "00000000");
  EXPECT_EQ(owner->Ask("canwork"), "00000000 -1");
}

// --- zentstream-ctl --------------------------------------------------------------------------

struct CtlRun {
  int code;
  std::string out;
  std::string errors;
};

// Runs the tool to its end. Its input is closed at once, and its output is read before the wait:
// waiting first would hang if the tool filled a pipe and blocked.
CtlRun Ctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{ZENT_CTL};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv, env, true);
  child.CloseInput();
  std::string out = child.ReadAll();
  std::string errors = child.ReadErrors();
  return CtlRun{child.Wait(), out, errors};
}

TEST_F(DoorTest, CtlThroughTheDoor) {
  char empty[] = "/tmp/zentdoor-empty-XXXXXX";
  ASSERT_NE(::mkdtemp(empty), nullptr);
  // By the rows, 1 is a command line that makes no sense, 2 a service that cannot be reached and 4
  // a call that did not work out. The number 4294967296 is one past the largest 32-bit id. Each
  // run is a connection of its own and so meets a fresh object.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    bool elsewhere = false;  // in a runtime folder where nothing serves
  } cases[] = {
      {{"--help"}, 0, "Usage: zentstream-ctl"},
      {{}, 1, ""},
      {{"frobnicate"}, 1, ""},
      {{"url"}, 1, ""},
      {{"url", "x1"}, 1, ""},
      {{"stop", "4294967296"}, 1, ""},
      {{"start"}, 1, ""},
      {{"start", "http://m/", "--ports", "7-3"}, 1, ""},
      {{"start", "http://m/", "--prop", "novalue"}, 1, ""},
      {{"start", "http://m/", "--bogus", "x"}, 1, ""},
      {{"props", "1"}, 1, ""},
      {{"props", "1", "=v"}, 1, ""},
      {{"play", "1"}, 1, ""},
      {{"play", "1", "stopped"}, 1, ""},
      {{"vod", "maybe"}, 1, ""},
      {{"check-update"}, 1, ""},
      {{"codecs", "http://u/", "0"}, 1, ""},
      {{"codecs", "http://u/", "1", "2"}, 1, ""},
      {{"test"}, 0, "engine works\n"},
      // A fresh object knows no streams: nothing is printed or handed on.
      {{"url", "1"}, 4, ""},
      {{"net", "1"}, 4, ""},
      {{"watch", "1"}, 4, ""},
      {{"props", "1", "a=b"}, 4, ""},
      {{"play", "1", "playing"}, 4, ""},
      {{"state", "1"}, 4, ""},
      {{"stop", "1"}, 4, ""},
      {{"vod", "on"}, 0, ""},
      {{"test"}, 2, "", true},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CtlRun run = c.elsewhere ? Ctl(c.args, {{"XDG_RUNTIME_DIR", empty}}) : Ctl(c.args);
    EXPECT_EQ(run.code, c.code);
    // Compares just as many characters as the row gives, so an empty `out` says nothing about the
    // output.
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
    // Errors carry the program's name exactly when the run fails, except for a call without
    // arguments, which must not print that prefix first.
    EXPECT_EQ(run.errors.rfind("zentstream-ctl: ", 0) == 0, c.code != 0 && !c.args.empty()) << run.errors;
  }
  ::rmdir(empty);
  EXPECT_EQ(fake::Engine().InstanceCount(), 0u);
  EXPECT_EQ(fake::Engine().VodStarts(), 1);
}

// Each command through the door, with the recording object in the service's
// place: what the object is handed, and what the ctl makes of its answers.
// A stream is known when the object gives a play URL for it.
TEST_F(DoorTest, CtlCommandsThroughTheDoor) {
  // Puts the recording object under the class that the tool asks for. The new cookie goes into
  // realCookie_, so TearDown revokes the replacement.
  ShutdownDoor();
  CoRevokeClassObject(realCookie_);
  ASSERT_EQ(Register(CLSID_ZentStreamSvr, &MakeRecordingSvr, &realCookie_), S_OK);
  const std::u16string known = u"http://127.0.0.1:1/s";
  const std::string update = "CheckSetupVersion " + Units(u"http://u/", 9);
  const std::string codecs = " " + Units(u"http://u/", 9);
  struct Case {
    std::vector<std::string> args;
    std::optional<std::u16string> url;  // what GetStreamURL gives
    HRESULT hr;                         // what every call returns
    int code;
    std::vector<std::string> calls;  // but CanWork
    bool holds = false;              // runs until Ctrl-C
  } cases[] = {
      {{"url", "7"}, known, S_OK, 0, {"GetStreamURL 7 outs=1"}},
      {{"state", "7"}, known, S_OK, 0, {"GetStreamURL 7 outs=1", "GetStreamState 7 outs=111"}},
      {{"state", "7"}, std::nullopt, S_OK, 4, {"GetStreamURL 7 outs=1"}},
      {{"stop", "7"}, known, S_OK, 0, {"GetStreamURL 7 outs=1", "StopStream 7"}},
      {{"stop", "7"}, std::nullopt, S_OK, 4, {"GetStreamURL 7 outs=1"}},
      {{"net", "7"}, std::nullopt, S_OK, 4, {"GetStreamURL 7 outs=1"}},
      {{"net", "7"}, known, S_OK, 0, {"GetStreamURL 7 outs=1", "GetNetInfo 7 outs=111111", "IsLiveStream 7 outs=1",
                                      "GetVodDownInfo 7 outs=11"}},
      {{"props", "7", "a=b", "c="}, known, S_OK, 0,
       {"GetStreamURL 7 outs=1", "SetProperty 7 0061 0062", "SetProperty 7 0063 empty"}},
      {{"props", "7", "a=b"}, std::nullopt, S_OK, 4, {"GetStreamURL 7 outs=1"}},
      {{"play", "7", "paused"}, known, S_OK, 0, {"GetStreamURL 7 outs=1", "NotifyPlayState 7 3"}},
      {{"play", "7", "9"}, known, S_FALSE, 4, {"GetStreamURL 7 outs=1", "NotifyPlayState 7 9"}},
      {{"vod", "on"}, std::nullopt, S_OK, 0, {"StartVodService"}},
      {{"vod", "off"}, std::nullopt, S_OK, 0, {"StopVodService"}},
      {{"check-update", "http://u/"}, std::nullopt, S_OK, 0, {update}, true},
      {{"check-update", "http://u/"}, std::nullopt, E_INVALIDARG, 4, {update}},
      {{"check-update", "update.xml"}, std::nullopt, S_OK, 4, {}},
      {{"codecs", "http://u/"}, std::nullopt, S_OK, 0, {"DownloadCodecs 0" + codecs}, true},
      {{"codecs", "http://u/", "7"}, known, S_OK, 0, {"GetStreamURL 7 outs=1", "DownloadCodecs 7" + codecs}, true},
      {{"codecs", "http://u/", "7"}, std::nullopt, S_OK, 4, {"GetStreamURL 7 outs=1"}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    {
      // The script is in place before the tool starts. `url` decides whether the stream counts as
      // known: without one, the tool must stop after GetStreamURL and exit with 4.
      std::lock_guard<std::mutex> lock(Rec().mutex);
      Rec().calls.clear();
      Rec().text = c.url;
      Rec().hr = c.hr;
    }
    int code;
    if (c.holds) {
      std::vector<std::string> argv{ZENT_CTL};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      Child ctl(argv);
      ctl.CloseInput();
      // Waits for the tool's message before interrupting it, or the signal could end it before the
      // call was made.
      EXPECT_EQ(ctl.ReadLine().rfind("handed over", 0), 0u);
      code = ctl.Interrupt();
    } else {
      code = Ctl(c.args).code;
    }
    EXPECT_EQ(code, c.code);
    std::vector<std::string> calls = Rec().Calls();
    // Drops the tool's probes, so the expected lists name the calls of the command itself, in
    // order.
    calls.erase(std::remove(calls.begin(), calls.end(), "CanWork outs=1"), calls.end());
    EXPECT_EQ(calls, c.calls);
  }
}

// Follows one stream from the command line to the engine: the number is printed first, then status
// lines, then the engine's event as text. Options are given both as two words and joined by "=",
// and "x=" must become a property with an empty value.
TEST_F(DoorTest, CtlStartWatchesUntilInterrupted) {
  Child ctl({ZENT_CTL, "start", "http://m/\xc3\xa9", "--nat", "n", "--stun=s", "--ports", "5000-6000", "--prop",
             "channeid=42", "--prop", "x="});
  ctl.CloseInput();
  ASSERT_EQ(ctl.ReadLine(), "1");
  EXPECT_EQ(ctl.ReadLine().substr(0, 8), "peers=0 ");
  ASSERT_EQ(fake::Engine().InstanceCount(), 1u);
  fake::Engine().Emit(1, zentcore::kEventPhase, 2, 0);
  std::string line;
  // Status lines may come in between before the event is shown; up to five of them are passed over
  // and the first other line is kept.
  for (int i = 0; i < 5 && (line = ctl.ReadLine()).rfind("peers=", 0) == 0;) ++i;
  EXPECT_EQ(line, "9 Login ok!");
  EXPECT_EQ(ctl.Interrupt(), 0);
  // Read without waiting: once the tool has exited after Ctrl-C, the stream has to be stopped and
  // released.
  const fake::Record r = fake::Engine().GetRecord(0);
  EXPECT_EQ(r.stopCalls, 1);
  EXPECT_TRUE(r.released);
  EXPECT_EQ(r.movieUrl, "http://m/\xc3\xa9");
  EXPECT_EQ((std::vector<std::string>{r.nat, r.stun, r.cgi}), (std::vector<std::string>{"n", "s", ""}));
  EXPECT_EQ(r.portLow, 5000);
  EXPECT_EQ(r.portHigh, 6000);
  ASSERT_EQ(r.properties.size(), 1u);
  EXPECT_EQ(r.properties[0], (zentcore::PropertyMap{{"channeid", "42"}, {"x", ""}}));
}

TEST_F(DoorTest, CtlThroughSoap) {
  const std::string server = Beside("soap_test_server");
  if (::access(server.c_str(), X_OK) != 0) GTEST_SKIP() << "soap_test_server is not built";
  const std::string conf = *runtime_ + "/xdg";
  std::filesystem::create_directories(conf + "/corbelix/zentocx3");
  std::ofstream(conf + "/corbelix/zentocx3/zentocx.ini")
      << "[service]\npassword=" << MakePasswordSetting("tansy") << "\n[update]\nallow=http://u.example/zs/\n";
  // Binding to port 0 lets the kernel choose a free port, getsockname tells which, and closing the
  // probe frees it for the server.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(probe);
  Child soap({server, "--port", std::to_string(ntohs(addr.sin_port)), "--portblock", PortBlock::kName},
             {{"XDG_CONFIG_DIRS", conf}});
  // Nothing may call the server before this line, which it prints once it is up.
  ASSERT_EQ(soap.ReadLine().substr(0, 6), "ready ");
  const std::map<std::string, std::string> good{{"ZENTSTREAM_PASSWORD", "tansy"}};
  // A folder where the port block is a second name of another file that
  // names the live port: a reader must not take it.
  const std::string linked = *runtime_ + "/linked";
  std::filesystem::create_directory(linked);
  std::filesystem::permissions(linked, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  std::ofstream(linked + "/other") << "ListenPort:" << ntohs(addr.sin_port) << '\0';
  std::filesystem::create_hard_link(linked + "/other", linked + "/" + PortBlock::kName);

  // No port is given to the tool: it has to find the one in the port block of the runtime folder.
  EXPECT_EQ(Ctl({"--soap", "test"}, good).out, "engine works\n");
  ASSERT_EQ(soap.Ask("script url=" + Hex("http://127.0.0.1:1/s")), "ok");
  // The text holds characters that XML must escape; the engine's record below shows that they
  // arrive as typed. Unlike the door, this start prints the number and ends, and the stream goes
  // on in the service.
  const CtlRun started = Ctl({"--soap", "start", "http://m/1", "--nat", "n&<", "--ports", "5000-6000", "--prop",
                              "channeid=42"},
                             good);
  ASSERT_EQ(started.code, 0);
  EXPECT_EQ(started.out, "1\n");
  const std::string record = "record ports=5000-6000 nat=" + Hex("n&<") + " cgi= ";
  EXPECT_EQ(soap.Ask("record 1").substr(0, record.size()), record);
  ASSERT_EQ(soap.Ask("phase 1 2 45"), "ok 0");
  // The literal is split because the "e" would otherwise be taken as a further digit of the hex
  // escape before it.
  ASSERT_EQ(soap.Ask("text 1 " + Hex("Gr\xc3\xbc\xc3\x9f" "e <&>")), "ok 0");
  // The rows run in order against one stream, so their order matters: the event texts come before
  // the stop, and a stop with a wrong password is refused with 3 and must leave the stream for the
  // valid stop further down.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{"state", "1"}, 0, "9 Login ok!\n4 Gr\xc3\xbc\xc3\x9f" "e <&>\n", good},
      {{"state", "1"}, 0, "", good},
      {{"net", "1"}, 0, "peers=0 down=0 up=0 total_down=0 total_up=0 net_state=0.000 live=? ", good},
      {{"url", "1"}, 0, "http://127.0.0.1:1/s\n", good},
      {{"stop", "1"}, 3, "", {{"ZENTSTREAM_PASSWORD", "tansy "}}},
      {{"test"}, 3, "", {}},
      {{"stop", "1"}, 0, "", good},
      {{"test"}, 2, "", {{"XDG_RUNTIME_DIR", conf}}},  // no port block there
      {{"test"}, 2, "", {{"XDG_RUNTIME_DIR", linked}, {"ZENTSTREAM_PASSWORD", "tansy"}}},
  };
  // Takes the table as a generic parameter, since the two tables are arrays of different lengths.
  auto runAll = [&](const auto& table) {
    for (const Case& c : table) {
      std::string joined;
      for (const std::string& a : c.args) joined += a + " ";
      SCOPED_TRACE(joined);
      std::vector<std::string> args{"--soap"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const CtlRun run = Ctl(args, c.env);
      EXPECT_EQ(run.code, c.code);
      EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
      EXPECT_EQ(run.errors.rfind("zentstream-ctl: ", 0) == 0, c.code != 0) << run.errors;
    }
  };
  runAll(cases);
  // One stop in all: the refused one never reached the engine.
  EXPECT_NE(soap.Ask("record 1").find(" stops=1 "), std::string::npos);

  // The other commands, on a second stream and on one the service does not
  // know (it answers those with zeros and drops what they are handed).
  ASSERT_EQ(Ctl({"--soap", "start", "http://m/2"}, good).out, "2\n");
  const Case more[] = {
      {{"props", "2", "a=b", "c="}, 0, "", good},
      {{"play", "2", "buffering"}, 0, "", good},
      {{"play", "2", "9"}, 4, "", good},  // the service knows 1 to 3
      {{"vod", "off"}, 0, "", good},
      {{"vod", "on"}, 0, "", good},
      {{"check-update", "http://u.example/zs/"}, 0, "", good},
      {{"check-update", "http://elsewhere.example/"}, 4, "", good},
      {{"check-update", "update.xml"}, 4, "", good},
      {{"codecs", "http://u.example/zs/", "2"}, 0, "", good},
      {{"codecs", "http://u.example/zs/"}, 1, "", good},  // the service wants a stream
      {{"state", "2"}, 0, "19 Start download codecs...\n", good},
      {{"url", "9"}, 4, "", good},
      {{"state", "9"}, 4, "", good},
      {{"stop", "9"}, 4, "", good},
      {{"net", "9"}, 4, "", good},
      {{"watch", "9"}, 4, "", good},
      {{"props", "9", "a=b"}, 4, "", good},
      {{"play", "9", "paused"}, 4, "", good},
      {{"codecs", "http://u.example/zs/", "9"}, 4, "", good},
      {{"vod", "on"}, 3, "", {}},
  };
  runAll(more);
  // Each property reaches the engine as a map of its own and in the order given, and the play
  // state follows them as one more property.
  const std::string props = " map " + Hex("a") + "=" + Hex("b") + " map " + Hex("c") + "=";
  const std::string playing = " map " + Hex("playerstate") + "=" + Hex("buffering");
  const std::string second = soap.Ask("record 2");
  EXPECT_NE(second.find(props + playing), std::string::npos) << second;
  EXPECT_EQ(soap.Ask("vod"), "vod 2 1");  // the server's own start, then ours
  // The allowed update address is fetched in the background, so its entry is waited for; the
  // address that was refused is not looked for here.
  EXPECT_TRUE(WaitFor([&] { return soap.Ask("urls").find(" " + Hex("http://u.example/zs/")) != std::string::npos; }));
  EXPECT_EQ(soap.Ask("stop"), "stopped");
  EXPECT_EQ(soap.Wait(), 0);
}

}  // namespace
