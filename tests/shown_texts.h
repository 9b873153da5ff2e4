// The texts the owner is shown, written out as literals. Tests compare what a
// front end (the window, the command line) shows with these rather than with the
// program's own constants, so a wrong character in a constant fails them.
#pragma once

namespace pelmora::shown {

inline constexpr const char* kCaption = "数据更新服务";
inline constexpr const char* kDefaultCaption = "";
inline constexpr const char* kNotConnected = "   未连接硬件！";
inline constexpr const char* kConnecting = "    正在连接...";
inline constexpr const char* kConnected = "   连接成功！";
inline constexpr const char* kCurrentVersion = "   当前版本：";
inline constexpr const char* kChooseFile = "请选择更新文件";
inline constexpr const char* kChooseFileOrConnect = "请选择更新文件或连接机器自动网络检测！";
inline constexpr const char* kCheckingVersion = "正在获取网络版本，请稍候...";
inline constexpr const char* kVersionCheckFailed = "获取版本失败！请使用本地文件更新！";
inline constexpr const char* kNetworkVersion = "网络版本号：";
inline constexpr const char* kAlreadyNewest = "当前版本已经是最新，是否升级？";
inline constexpr const char* kSettingsTitle = "配置";
inline constexpr const char* kSettingsNotInitialised = "请启动一次机器以初始化参数！";
inline constexpr const char* kNeedNewerTool = "需要更新的更新工具，请重新下载！！";
inline constexpr const char* kRadarNeverConnected = "未正确连接一次雷达，将使用默认值，雷达配置有可能出错！确认配置？";
inline constexpr const char* kSettingsDone = "配置成功！";
inline constexpr const char* kProvinceQuestion =
    "进入省份选择界面（更新分省全部类型数据包）请选择‘是’；直接升级全国数据包测速照相类精简包(无生活安全提示数据类)请选择‘否’，建议选择‘是’！";
inline constexpr const char* kUnpacking = "正在解压数据...";
inline constexpr const char* kUpdating = "正在更新";
inline constexpr const char* kUpdateSucceeded = "更新成功！";
inline constexpr const char* kWrongPackage = "请选择正确的更新文件！";
inline constexpr const char* kDownloadFailed = "下载出错，请使用本地文件更新！";
inline constexpr const char* kPackageNotFound = "没有找到升级文件！";
inline constexpr const char* kNoArchiver = "没有发现解压工具，不能解压（目前只支持“WinRar\\好压\\7zip”，请自解压再选定本地路径或安装WinRar再运行该程序！";
inline constexpr const char* kTransferFailed = "更新失败！";
inline constexpr const char* kNoSoundSet = "程序使用不压缩声音，但数据中没有找到！";
inline constexpr const char* kTooLarge = "数据已超过长度！";

// The program's own texts beyond those (the device read again, the last update
// unfinished, closing mid-write, the reason of a stopped write, settings on a
// device read only in part).
inline constexpr const char* kReadDeviceAgain = "设备信息没有完整读取，是否重新读取设备？";
inline constexpr const char* kLastUpdateIncomplete = "上次更新未完成，请重新更新！";
inline constexpr const char* kCloseWhileWriting = "正在写入设备数据，现在关闭会使设备数据不完整，需要重新更新。确定要关闭吗？";
inline constexpr const char* kSettingsReadIncomplete = "读取机器信息不完整，不能配置！";
inline constexpr const char* kWriteStoppedReason = "the write was stopped before it ended";
// A device another program holds (the holder's PID follows where the system tells it).
inline constexpr const char* kDeviceInUse = "设备正被另一个程序使用";

}  // namespace pelmora::shown
