#pragma once
// The nesting window's history of evaluated nests. The nest results fill it in; until then it is an empty
// model that the window makes and the controller clears.
namespace movra::viewer {

class MultiSheetUIModel {
 public:
  void clear() {}
};

}  // namespace movra::viewer
