e, p = Employee.ref(), Project.ref()
result = where(e.works_on(p), p.name == "Atlas platform").select(e.name).to_dict()
