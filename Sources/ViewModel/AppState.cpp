/*
 * Builds the models in declaration order, later ones on earlier ones, and updates the line view at
 * each poll.
 */
#include "AppState.h"

// devices_ is handed the queue before adapter_ moves it away; declared the other way round,
// devices_ would get a null queue.
AppState::AppState(std::shared_ptr<PreferencesStore> defaults, const Platform& platform,
                   std::shared_ptr<SerialQueue> mainQueue, QObject* parent)
    : QObject(parent),
      log_(kLogLimit),
      settings_(std::move(defaults)),
      devices_(platform, mainQueue, settings_),
      traffic_(log_),
      otherSound_(log_),
      adapter_(platform, std::move(mainQueue), settings_, devices_, traffic_, otherSound_, log_),
      tests_(adapter_, settings_, log_),
      calibration_(adapter_, devices_, settings_, tests_, log_),
      line_(adapter_.transport().lineTap()) {
    // The line view reads what was drawn at the poll's pace.
    connect(&adapter_, &Adapter::polled, &line_, &LineView::update);
}

AppState::~AppState() = default;
