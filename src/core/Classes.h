// A small component framework: owned components, method-pointer events, a
// window-message timer, forms and the application object. Just what the
// program uses, in the shape its classes expect.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace velkutra {

class TObject {
 public:
  TObject() = default;
  virtual ~TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
};

// An event bound to a method of some object, with the sender as first parameter.
using TNotifyEvent = std::function<void(TObject* Sender)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

// Binds a method of obj as an event handler.
template <class Object, class... Args>
std::function<void(Args...)> Bind(Object* obj, void (Object::*method)(Args...)) {
  return [obj, method](Args... args) { (obj->*method)(std::forward<Args>(args)...); };
}

// A component owned by another: destroyed with its owner, last created first.
class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(std::string name) { FName = std::move(name); }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const { return FComponents.at(static_cast<std::size_t>(index)); }

 protected:
  void DestroyComponents();

 private:
  void InsertComponent(TComponent* component) { FComponents.push_back(component); }
  void RemoveComponent(TComponent* component);

  TComponent* FOwner;
  std::string FName;
  std::vector<TComponent*> FComponents;
};

// A repeating window-message timer; it runs while Enabled, with a non-zero
// Interval and an OnTimer handler.
class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* AOwner) : TComponent(AOwner) {}
  ~TTimer() override { Stop(); }

  unsigned Interval() const { return FInterval; }
  void SetInterval(unsigned value);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value);
  const TNotifyEvent& OnTimer() const { return FOnTimer; }
  void SetOnTimer(TNotifyEvent handler);

 private:
  void UpdateTimer();
  void Stop();

  unsigned FInterval = 1000;
  bool FEnabled = true;
  TNotifyEvent FOnTimer;
  platform::TimerId FTimerId = 0;
};

class TApplication;

// A form: a component with a (never shown) window, created from its stored
// form record, with the create and close-query events.
class TForm : public TComponent {
 public:
  TForm(TComponent* AOwner, const char* formRecordName);
  ~TForm() override;

  // Called by the application once the constructor has finished.
  virtual void AfterConstruction();
  // Asks OnCloseQuery; for the application's main form, then ends the application.
  void Close();

  const TNotifyEvent& OnCreate() const { return FOnCreate; }
  void SetOnCreate(TNotifyEvent handler) { FOnCreate = std::move(handler); }
  const TCloseQueryEvent& OnCloseQuery() const { return FOnCloseQuery; }
  void SetOnCloseQuery(TCloseQueryEvent handler) { FOnCloseQuery = std::move(handler); }

 private:
  platform::WindowHandle FHandle;
  TNotifyEvent FOnCreate;
  TCloseQueryEvent FOnCloseQuery;
};

// The application object: owns the forms and runs the message loop. Its own
// window is made hidden when it is constructed.
class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  void Initialize();
  const std::string& Title() const { return FTitle; }
  void SetTitle(std::string title);
  bool ShowMainForm() const { return FShowMainForm; }
  void SetShowMainForm(bool value) { FShowMainForm = value; }
  platform::WindowHandle Handle() const { return FHandle; }
  TForm* MainForm() const { return FMainForm; }

  // Creates a form owned by the application; the first one becomes the main form.
  template <class Form>
  void CreateForm(Form*& reference) {
    auto* form = new Form(this);
    reference = form;
    if (FMainForm == nullptr) FMainForm = form;
    form->AfterConstruction();
  }

  // Runs the message loop until the main form has closed.
  void Run();
  void Terminate();
  bool Terminated() const { return FTerminated; }

 private:
  std::string FTitle;
  bool FShowMainForm = true;
  bool FTerminated = false;
  platform::WindowHandle FHandle;
  TForm* FMainForm = nullptr;
};

// The one application object of the process, set while it exists.
extern TApplication* Application;

}  // namespace velkutra
