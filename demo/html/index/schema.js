// The object types of the demo installation: each type's matching rule decides which paths of
// the file database it names.
var schema = {
  types: {
    default: { icon: "/images/file.svg" },
    projects: {
      icon: "/images/projects.svg",
      typedef: { name: "projects", container: "folder", parents: ["root"] },
    },
    project: {
      interface: "project",
      icon: "/images/project.svg",
      need_refresh: true,
      typedef: { ext: "project", container: "folder", parents: ["projects"] },
      fill: ["groups", "screens", "schedules", "prototypes", "mimics"],
    },
    // A project's "groups" folder holds its groups, the only holders of rights in the project.
    groups: {
      icon: "/images/groups.svg",
      typedef: { name: "groups", container: "folder", parents: ["project"] },
    },
    // A project's "nodes" folder holds its nodes and gateways; a node may hold further ones.
    nodes: {
      icon: "/images/nodes.svg",
      typedef: { name: "nodes", container: "folder", parents: ["project"] },
    },
    node: {
      icon: "/images/node.svg",
      typedef: { ext: "node", container: "folder", parents: ["nodes", "node"] },
    },
    gateway: {
      interface: "gateway",
      icon: "/images/gateway.svg",
      need_build: true,
      typedef: { ext: "gateway", container: "folder", parents: ["nodes", "node"] },
    },
    screen: {
      interface: "screen",
      editor: "screen",
      icon: "/images/screen.svg",
      need_refresh: true,
      typedef: { ext: "scr", container: "file", parents: ["project", "node"] },
    },
    schedule: {
      interface: "schedule",
      editor: "schedule",
      icon: "/images/schedule.svg",
      need_build: true,
      typedef: { ext: "sch", container: "file", parents: ["project", "node"] },
    },
    prototype: {
      editor: "prototype",
      icon: "/images/prototype.svg",
      need_build: true,
      typedef: { ext: "proto", container: "file", parents: ["project", "node"] },
    },
    mimic: {
      editor: "mimic",
      icon: "/images/mimic.svg",
      need_refresh: true,
      typedef: { ext: "mim", container: "file", parents: ["project", "node"] },
    },
    user: {
      icon: "/images/user.svg",
      typedef: { ext: "user", container: "folder", parents: ["folder"] },
      fill: ["sessions"],
    },
    session: {
      icon: "/images/session.svg",
      typedef: { ext: "session", container: "file", parents: ["folder"] },
    },
    // A group is a folder whose "@prop.json" lists the logins of its members.
    group: {
      icon: "/images/group.svg",
      typedef: { ext: "group", container: "folder", parents: ["groups"] },
    },
  },
};
