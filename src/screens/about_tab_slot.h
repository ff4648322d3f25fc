#pragma once

class QWidget;
class StateObjects;

/// The page of the About tab, built once by the main page.
QWidget* makeAboutTab(StateObjects& state, QWidget* parent);
