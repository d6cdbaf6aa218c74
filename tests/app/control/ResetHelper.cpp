// `vuvovuvad --reset` as the tests start it: a later copy that resets against the running copy
// listening on VUVO_TEST_SOCKET_PATH.

#include "VuvoVuvad/control/ResetCommand.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    const QCoreApplication application(argc, argv);
    return vuvo::ResetCommand::run(QCoreApplication::arguments(),
                                   qEnvironmentVariable("VUVO_TEST_SOCKET_PATH"));
}
