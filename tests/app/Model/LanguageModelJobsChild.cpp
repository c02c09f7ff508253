// A process for the language-model job tests to kill while a job waits for the server.
//
//   lm_jobs_child <application folder> <server address> <conversation id> <job>
//       starts the conversation model on <application folder> with the language model at <server
//       address> and starts <job> (minutes, reextraction, afterRecording, regrouping) on the
//       conversation. On the line "edit" from standard input it makes the user's edits, writes them
//       as the application writes pending saves, prints "edited <added task id>" and runs on until
//       killed.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QLocale>
#include <QMetaObject>

#include "app/Model/LiveModel.h"
#include "platform/lm/SystemLanguageModel.h"
#include "tests/app/Model/LanguageModelJobsScene.h"

int main(int argc, char** argv) {
  const auto job = argc == 5 ? veltovoice::testing::jobNamed(argv[4]) : std::nullopt;
  if (!job) {
    std::fprintf(stderr, "usage: %s <folder> <server> <conversation id> <job>\n", argv[0]);
    return 64;
  }
  QCoreApplication app(argc, argv);
  // The Markdown's dates as the test writes them.
  QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
  platform::LanguageModelConfiguration configuration;
  configuration.url = argv[2];
  configuration.probeIntervalSeconds = 0.05;
  auto languageModel = std::make_shared<platform::SystemLanguageModel>(configuration);
  languageModel->refreshAvailability();
  veltovoice::LiveModelServices services;
  services.languageModel = languageModel;
  veltovoice::LiveModel model(argv[1], services);
  const QUuid id = QUuid::fromString(QString::fromLatin1(argv[3]));
  veltovoice::testing::startJob(model, id, *job);

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line != "edit") continue;
      QMetaObject::invokeMethod(&app, [&model, id] {
        const QUuid added = veltovoice::testing::editMeanwhile(model, id);
        model.saveAllPending();
        std::printf("edited %s\n", added.toString(QUuid::WithoutBraces).toStdString().c_str());
        std::fflush(stdout);
      });
    }
  });
  reader.detach();
  return QCoreApplication::exec();
}
