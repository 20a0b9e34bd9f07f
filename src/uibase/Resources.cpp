/*
 * Registers the melsa resources once; later calls skip the static's initialiser.
 */
#include "uibase/Resources.h"

#include <QtGlobal>

static void RegisterResources() {
    Q_INIT_RESOURCE(melsa);
}

void InitMelsaResources() {
    static const bool registered = (RegisterResources(), true);
    (void)registered;
}
