// The component framework: ownership, the timer and the message loop.
#include "core/Classes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkutra {
namespace {

class Recorder : public TComponent {
 public:
  Recorder(TComponent* owner, std::string name, std::vector<std::string>& log)
      : TComponent(owner), name_(std::move(name)), log_(log) {}
  ~Recorder() override { log_.push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(ComponentTest, OwnerDestroysItsComponentsLastCreatedFirst) {
  std::vector<std::string> log;
  {
    TComponent owner(nullptr);
    new Recorder(&owner, "first", log);
    auto* second = new Recorder(&owner, "second", log);
    new Recorder(second, "grandchild", log);
    new Recorder(&owner, "third", log);
    delete owner.Components(0);  // a component deleted early leaves its owner's list
    EXPECT_EQ(owner.ComponentCount(), 2);
  }
  // A component's own destructor runs before it destroys what it owns.
  EXPECT_EQ(log, (std::vector<std::string>{"first", "third", "second", "grandchild"}));
}

// A form whose timer closes it after the given number of ticks.
class TickingForm : public TForm {
 public:
  TickingForm(TComponent* owner) : TForm(owner, "TICKING") {
    Timer = new TTimer(this);
    Timer->SetInterval(20);
    Timer->SetOnTimer([this](TObject* sender) {
      EXPECT_EQ(sender, Timer);
      if (++ticks >= 3) Close();
    });
    SetOnCreate([this](TObject*) { log.push_back("create"); });
    SetOnCloseQuery([this](TObject*, bool& canClose) {
      log.push_back("close query");
      canClose = closeAllowed;
      closeAllowed = true;  // the next attempt succeeds
    });
  }
  TTimer* Timer;
  int ticks = 0;
  bool closeAllowed = true;
  std::vector<std::string> log;
};

TEST(ApplicationTest, MainFormClosingEndsTheMessageLoop) {
  TApplication application;
  EXPECT_EQ(Application, &application);
  TickingForm* form = nullptr;
  application.CreateForm(form);
  EXPECT_EQ(application.MainForm(), form);
  form->closeAllowed = false;  // the first close is refused, so the timer ticks on
  application.Run();
  EXPECT_EQ(form->ticks, 4);
  EXPECT_EQ(form->log, (std::vector<std::string>{"create", "close query", "close query"}));
  EXPECT_TRUE(application.Terminated());
}

TEST(ApplicationTest, SecondFormIsNotTheMainForm) {
  TApplication application;
  TickingForm* first = nullptr;
  TickingForm* second = nullptr;
  application.CreateForm(first);
  application.CreateForm(second);
  EXPECT_EQ(application.MainForm(), first);
  second->Close();
  EXPECT_FALSE(application.Terminated());
}

TEST(TimerTest, DisabledOrHandlerlessTimerNeverFires) {
  TApplication application;
  TickingForm* form = nullptr;
  application.CreateForm(form);
  form->Timer->SetEnabled(false);
  auto* stopper = new TTimer(form);  // ends the loop after a while
  stopper->SetInterval(100);
  stopper->SetOnTimer([&](TObject*) { form->Close(); });
  new TTimer(form);  // enabled, no handler: armed never
  application.Run();
  EXPECT_EQ(form->ticks, 0);
}

}  // namespace
}  // namespace velkutra
