#include "ExitSignals.h"

// Windows ends a GUI program by closing its window, which takes the normal path.
void closeOnExitSignals(QWidget *)
{
}
