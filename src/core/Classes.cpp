/*
 * Ties components into ownership trees and runs timers, forms and the application on the
 * platform's windows and message loop. A component joins its owner's list when constructed and
 * leaves it when destroyed, so deleting an owner takes its whole tree along. Closing the main
 * form, unless its close query objects, ends the application through Terminate.
 */
#include "Classes.h"

#include <algorithm>

namespace velkutra {

TApplication* Application = nullptr;

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  if (FOwner != nullptr) FOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  // Comes after the children are gone; the owner's DestroyComponents loop ends only because this
  // shortens its list.
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::RemoveComponent(TComponent* component) {
  const auto found = std::find(FComponents.begin(), FComponents.end(), component);
  if (found != FComponents.end()) FComponents.erase(found);
}

void TComponent::DestroyComponents() {
  // Each owned component removes itself from the list as it is destroyed.
  while (!FComponents.empty()) delete FComponents.back();
}

void TTimer::SetInterval(unsigned value) {
  FInterval = value;
  UpdateTimer();
}

void TTimer::SetEnabled(bool value) {
  FEnabled = value;
  UpdateTimer();
}

void TTimer::SetOnTimer(TNotifyEvent handler) {
  FOnTimer = std::move(handler);
  UpdateTimer();
}

void TTimer::Stop() {
  if (FTimerId != 0) platform::StopTimer(FTimerId);
  FTimerId = 0;
}

// Restarts from scratch, so every setter call begins a full interval anew. With the defaults
// (1000, enabled), attaching a handler is enough to start it.
void TTimer::UpdateTimer() {
  Stop();
  if (FInterval == 0 || !FEnabled || !FOnTimer) return;
  // The callback holds a bare this, so the destructor must stop the timer first.
  FTimerId = platform::StartTimer(FInterval, [this] {
    if (FOnTimer) FOnTimer(this);
  });
}

TForm::TForm(TComponent* AOwner, const char* formRecordName)
    : TComponent(AOwner), FHandle(platform::CreateFormWindow(formRecordName)) {}

TForm::~TForm() { platform::DestroyWindow(FHandle); }

void TForm::AfterConstruction() {
  if (FOnCreate) FOnCreate(this);
}

void TForm::Close() {
  bool CanClose = true;
  if (FOnCloseQuery) FOnCloseQuery(this, CanClose);
  if (!CanClose) return;
  if (Application != nullptr && Application->MainForm() == this) Application->Terminate();
}

TApplication::TApplication()
    : TComponent(nullptr), FHandle(platform::CreateApplicationWindow("")) {
  Application = this;
}

TApplication::~TApplication() {
  // Forms go first, while the application they belong to still exists.
  DestroyComponents();
  platform::DestroyWindow(FHandle);
  if (Application == this) Application = nullptr;
}

// Nothing to set up beyond what the constructor did; kept for the start-up order.
void TApplication::Initialize() {}

void TApplication::SetTitle(std::string title) {
  FTitle = std::move(title);
  platform::SetWindowTitle(FHandle, FTitle);
}

void TApplication::Run() {
  // A Terminate before Run, say from a form's OnCreate, means the loop is never entered.
  if (FMainForm == nullptr || FTerminated) return;
  platform::RunMessageLoop();
}

void TApplication::Terminate() {
  FTerminated = true;
  platform::QuitMessageLoop();
}

}  // namespace velkutra
