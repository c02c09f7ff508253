/*
 * Default delegate hooks: every notification does nothing, installing is allowed, relaunch is
 * accepted, and gentle reminders are off, so scheduled updates are always shown by the driver.
 */
#include "platform/update/UpdaterDelegate.h"

namespace platform {

// Returning without a throw permits the install; a throw is how an override refuses.
void UpdaterDelegate::mayProceedWithInstalling(const UpdateItem&) {}
bool UpdaterDelegate::shouldInstallAndRelaunch() { return true; }
void UpdaterDelegate::didFindValidUpdate(const UpdateItem&) {}
void UpdaterDelegate::didFinishCheckWithError(const Error&) {}
bool UpdaterDelegate::supportsGentleScheduledUpdateReminders() { return false; }
bool UpdaterDelegate::shouldHandleShowingScheduledUpdate(const UpdateItem&) { return true; }
void UpdaterDelegate::willHandleShowingUpdate(bool, const UpdateItem&, const UpdateState&) {}
void UpdaterDelegate::didReceiveUserAttention(const UpdateItem&) {}
void UpdaterDelegate::willFinishUpdateSession() {}
void UpdaterDelegate::willShowModalAlert() {}

}  // namespace platform
