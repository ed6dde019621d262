// What the system offers for finding the user at the console when the
// console's session cannot be asked: the processes whose owner is that user.
#pragma once

namespace vyr {

#if defined(_WIN32)
/// The process whose token starts the supervised program when the console
/// session's user token cannot be had: the desktop shell, which runs in the
/// session of the user logged on.
inline constexpr const char* kDefaultTokenProcesses = "explorer.exe";
#else
/// Processes whose owner starts the supervised program when the console's
/// session cannot be asked: the graphical session's own process on GNOME,
/// KDE Plasma, Xfce, MATE, Cinnamon, LXQt and LXDE, tried in this order.
inline constexpr const char* kDefaultTokenProcesses =
    "gnome-shell,plasmashell,xfce4-session,mate-session,cinnamon,lxqt-session,lxsession";
#endif

}  // namespace vyr
