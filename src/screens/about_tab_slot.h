#pragma once

class QWidget;
class StateObjects;

/// The About tab for the main page.
QWidget* makeAboutTab(StateObjects& state, QWidget* parent);
