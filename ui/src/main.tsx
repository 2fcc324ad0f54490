import { render } from "preact";
import "./index.css";
import { PageRoot } from "./PageRoot";

const root = document.getElementById("root");
if (root) render(<PageRoot />, root);
