/*
 * Registers the melsa resource bundle once per process, only in builds defining
 * MELSA_HAS_RESOURCES.
 */
#include "shell/Resources.h"

#include <QtGlobal>

#ifdef MELSA_HAS_RESOURCES
static void RegisterResources() {
    Q_INIT_RESOURCE(melsa);
}
#endif

void InitMelsaResources() {
#ifdef MELSA_HAS_RESOURCES
    static const bool registered = (RegisterResources(), true);
    (void)registered;
#endif
}
