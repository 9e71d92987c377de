window.qirTest = "embedded ä";
