#pragma once

// The program's icon: the window class's icon and the one the shell shows.
#define IDI_APP_ICON 101
