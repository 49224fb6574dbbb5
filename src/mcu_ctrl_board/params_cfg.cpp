#include "mcu_ctrl_board/params_cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "baseapp/path.h"
#include "baseapp/ver.h"
#include "mcu_ctrl_board/bridge.h"
#include "runtime/file.h"
#include "runtime/format.h"
#include "runtime/ini.h"
#include "runtime/sys_error.h"
#include "runtime/thread_annotations.h"
#include "settings/settings.h"

namespace mcu_ctrl_board {
namespace {

constexpr std::string_view kSection = settings::key::McuVersion.section;

// Guards the record in effect and every read or replacement of the file.
rt::Mutex g_cfgMu;
Config g_cfgParams GUARDED_BY(g_cfgMu);
// Serialises the saves, which share the temporary file; taken before g_cfgMu.
std::mutex g_saveMu;

rt::Mutex g_fileMu;
std::string g_cfgFile GUARDED_BY(g_fileMu);  // empty: the one in ConfigDir

std::string CfgFilePath() {
  {
    rt::MutexLock lk(g_fileMu);
    if (!g_cfgFile.empty()) return g_cfgFile;
  }
  return DefaultCfgFile();
}

}  // namespace

std::string DefaultCfgFile() {
  return (std::filesystem::path(baseapp::ConfigDir) / "mcuparams.ini").string();
}

void UseCfgFile(std::string path) {
  rt::MutexLock lk(g_fileMu);
  g_cfgFile = std::move(path);
}

Config CfgParams() {
  rt::MutexLock lk(g_cfgMu);
  return g_cfgParams;
}

rt::Status loadCfgParams() {
  rt::MutexLock lk(g_cfgMu);
  std::string path = CfgFilePath();
  auto ini = rt::Ini::Load(path);
  if (!ini) return rt::Fail(ini.error());
  const rt::IniSection* section = ini->Find(kSection);
  if (section == nullptr)
    return rt::Fail(rt::Errorf("配置文件\"%s\"缺少\"[MCUSchedule]\"节", path));

  // A missing key, or a number that does not parse, keeps the value in effect.
  Config next = g_cfgParams;
  namespace key = settings::key;
  (void)section->GetString(key::McuVersion.key, next.Version);
  (void)section->GetInt(key::McuCtrlMode.key, next.CtrlMode);
  (void)section->GetInt(key::McuLightDuration.key, next.LightDuration);
  (void)section->GetInt(key::McuStartHour.key, next.StartHour);
  (void)section->GetInt(key::McuEndHour.key, next.EndHour);
  (void)section->GetInt(key::McuTakePhotoInterval.key, next.TakePhotoInterval);
  g_cfgParams = next;

  baseapp::VersionCode code;
  if (!code.FromString(next.Version))
    return rt::Fail(
        rt::Errorf("配置文件\"%s\"的\"MCUSchedule.Version\"值\"%s\"无效", path, next.Version));
  mcuCtrlBoard_ConfParameters(
      code.Value(), static_cast<uint8_t>(next.CtrlMode), static_cast<uint8_t>(next.LightDuration),
      static_cast<uint8_t>(next.StartHour), static_cast<uint8_t>(next.EndHour),
      static_cast<uint16_t>(next.TakePhotoInterval));
  return rt::Ok();
}

rt::Status SaveCfgParams(const Config& config) {
  // The package mutex is held only to read the file and to swap the new one in:
  // the MCU's parameter query reads under it on the serial receive thread, and
  // must not wait for the flushes to the disk.
  std::lock_guard saving(g_saveMu);
  std::string path = CfgFilePath();
  rt::Result<rt::Ini> loaded;
  {
    rt::MutexLock lk(g_cfgMu);
    loaded = rt::Ini::Load(path);
  }
  rt::Ini ini = loaded ? std::move(*loaded) : rt::Ini();
  rt::IniSection& section = ini.GetOrAdd(kSection);
  namespace key = settings::key;
  const std::pair<std::string_view, std::string> values[] = {
      {key::McuVersion.key, config.Version},
      {key::McuCtrlMode.key, rt::Format("%d", config.CtrlMode)},
      {key::McuLightDuration.key, rt::Format("%d", config.LightDuration)},
      {key::McuStartHour.key, rt::Format("%d", config.StartHour)},
      {key::McuEndHour.key, rt::Format("%d", config.EndHour)},
      {key::McuTakePhotoInterval.key, rt::Format("%d", config.TakePhotoInterval)},
  };
  for (const auto& [key, value] : values) {
    if (auto st = section.Set(key, value); !st)
      return rt::Fail(rt::Errorf("set ini value failed: %w", st.error()));
  }

  // Temporary file, flushed, then renamed over the old one: after a power cut
  // the file is either the old or the new one, never a mix.
  std::string tmp = path + ".tmp";
  // The rewritten file keeps the mode the operator gave it.
  struct stat old {};
  mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  if (auto st = rt::WriteFileSynced(tmp, ini.ToString(), mode); !st)
    return rt::Fail(rt::Errorf("write temp ini failed: %w", st.error()));
  // Nor may the umask narrow it.
  (void)::chmod(tmp.c_str(), mode);
  {
    rt::MutexLock lk(g_cfgMu);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      rt::Error cause = rt::SysError("rename", tmp, errno);
      ::unlink(tmp.c_str());
      return rt::Fail(rt::Errorf("replace ini failed: %w", cause));
    }
  }
  (void)rt::SyncDir(std::filesystem::path(path).parent_path().string());
  return rt::Ok();
}

}  // namespace mcu_ctrl_board
