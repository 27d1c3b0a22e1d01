#pragma once

// The per-user surroundings of the application for one test: preferences, the data-protection key and
// an emulated Windows machine (whose MachineGuid gives the device id) in a fresh temporary folder.

#include "platform/command_runner.h"
#include "platform/data_protection.h"
#include "platform/stand_in/windows_command_emulator.h"
#include "services/preference_store.h"

#include <QTemporaryDir>
#include <QUuid>

#include <memory>

namespace tavrin::testing {

class ClientSandbox {
public:
    ClientSandbox() {
        PreferenceStore::useDirectory(_dir.filePath(QStringLiteral("prefs")));
        setDataProtectionKeyFile(_dir.filePath(QStringLiteral("key/user.key")));
        _machine = std::make_unique<WindowsCommandEmulator>(_dir.filePath(QStringLiteral("machine.json")));
        setMachineGuid(QUuid::createUuid().toString(QUuid::WithoutBraces));
        setCommandRunner(_machine.get());
    }
    ~ClientSandbox() {
        setCommandRunner(nullptr);
        setDataProtectionKeyFile({});
    }
    ClientSandbox(const ClientSandbox&) = delete;
    ClientSandbox& operator=(const ClientSandbox&) = delete;

    // Another machine: the next device id derived is a new one (once the stored one is removed).
    void setMachineGuid(const QString& guid) {
        _machine->setRegistryValue(QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
                                   QStringLiteral("MachineGuid"), QStringLiteral("REG_SZ"), guid);
    }
    PreferenceStore& prefs() { return PreferenceStore::instance(); }
    WindowsCommandEmulator& machine() { return *_machine; }

private:
    QTemporaryDir _dir;
    std::unique_ptr<WindowsCommandEmulator> _machine;
};

} // namespace tavrin::testing
