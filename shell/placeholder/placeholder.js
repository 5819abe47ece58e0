// Stands in for the interface until its pages are built: shows who is signed in.
const line = document.getElementById("me");
async function show() {
  try {
    const me = await window.__corvane.invoke("call", { cmd: "me", args: {} });
    line.textContent = me ? "Signed in as @" + me.handle : "Not signed in";
  } catch (e) {
    line.textContent = e.message;
  }
}
show();
