#pragma once

// Registers the program's pictures (resources/melsa.qrc) with Qt's resource system. The pages live
// in a static library, so the resources are registered explicitly; calling it again is harmless.
void InitMelsaResources();
