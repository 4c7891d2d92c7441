// The prompt thread against dialog programs that misbehave: each case puts
// its own zentstream-prompt beside this test and checks Close comes back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/Module.h"
#include "update/Prompt.h"

namespace {

class Owner : public IPromptOwner {
 public:
  void SetAnswer(int) override {}
  double GetProgress() override { return 0; }
  void RefreshDownload() override {}
  uint32_t DownloadSpeed() override { return 0; }
  void PromptUnavailable() override {}
};

const std::string kFolder = platform::GetModuleFolder();

void InstallDialog(const std::string& body) {
  const std::string path = kFolder + "/zentstream-prompt";
  unlink(path.c_str());
  std::ofstream(path) << "#!/bin/sh\necho $$ > " << kFolder << "/dialog.pid\n" << body << "\n";
  chmod(path.c_str(), 0755);
}

pid_t DialogPid() {
  pid_t pid = 0;
  std::ifstream(kFolder + "/dialog.pid") >> pid;
  return pid;
}

}  // namespace

TEST(PromptChild, CloseComesBackWhateverTheDialogDoes) {
  struct Case {
    const char* what;
    const char* body;
  } cases[] = {
      {"exits at once", "exit 0"},
      {"never reads, never ends", "exec sleep 60"},
      {"closes its end and hangs", "exec 3>&-; exec sleep 60"},
      {"an overlong line, then hangs", "head -c 3000000 /dev/zero | tr '\\0' x >&3; exec sleep 60"},
      {"floods garbage lines", "exec yes garbage >&3"},
      {"a byte every 50 ms", "while :; do printf x >&3; sleep 0.05; done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((kFolder + "/dialog.pid").c_str());
    InstallDialog(c.body);
    Owner owner;
    CPrompt prompt(&owner, u"text", std::chrono::milliseconds(20));
    ASSERT_TRUE(prompt.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto closed = std::async(std::launch::async, [&] { prompt.Close(); });
    const bool back = closed.wait_for(std::chrono::seconds(6)) == std::future_status::ready;
    EXPECT_TRUE(back) << "Close still waiting after 6 s";
    if (!back) {
      kill(DialogPid(), SIGKILL);  // release it so the test can go on
      closed.wait();
    }
    prompt.Join();
  }
}

TEST(PromptChild, TheDialogGetsNoOtherDescriptor) {
  // As the SOAP listener and its connections are: no close-on-exec.
  const int first = socket(AF_INET, SOCK_STREAM, 0);
  const int leaked = fcntl(first, F_DUPFD, 50);
  close(first);
  ASSERT_GE(leaked, 50);
  InstallDialog("ls /proc/$$/fd > " + kFolder + "/dialog.fds; exec sleep 60");
  unlink((kFolder + "/dialog.fds").c_str());
  Owner owner;
  CPrompt prompt(&owner, u"text", std::chrono::milliseconds(20));
  ASSERT_TRUE(prompt.Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  prompt.Close();
  prompt.Join();
  std::ifstream in(kFolder + "/dialog.fds");
  std::string fds, fd;
  bool found = false;
  while (in >> fd) {
    fds += fd + " ";
    found |= fd == std::to_string(leaked);
  }
  EXPECT_FALSE(found) << "descriptor " << leaked << " reached the dialog; it has: " << fds;
  close(leaked);
}
