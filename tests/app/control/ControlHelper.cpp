// A copy of the agent started with a control command, as the tests start it: it runs the command
// line against the copy listening on VUVO_TEST_SOCKET_PATH and exits with the answer's status.

#include "VuvoVuvad/control/ControlCommands.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    const QCoreApplication application(argc, argv);
    return vuvo::ControlCommands::run(QCoreApplication::arguments(),
                                      qEnvironmentVariable("VUVO_TEST_SOCKET_PATH"));
}
